/*
 * Turns the machine graph into sound one piece at a time, pulling from the master back to the
 * sources. render_chunk marks the machines pending, asks for the master's inputs and mixes them;
 * evaluate_slot recurses through a machine's inputs, runs it and leaves the result in its own
 * buffer. The state kept in the slot lets a machine that feeds several others run once per piece.
 */
#include "signal_graph.h"

#include "platform/cycle_counter.h"
#include "player/mix_loops.h"
#include "sequencer.h"

namespace halvenmoor {

const float* evaluate_slot(Song& song, int slot_index, int n) {
    MachineSlot& slot = song.slots[slot_index];
    if (slot.eval_state == EvalState::silent) return nullptr;
    if (slot.eval_state == EvalState::sounding) return slot.buffer.data();
    // Gain rows change input_gains, so due rows have to be applied before the loop below reads the
    // gains.
    if (!slot.rows_applied) apply_rows(slot);

    float* buffer = slot.buffer.data();
    bool has_input = false;
    for (int c = 0; c < slot.input_count; ++c) {
        const int source_index = slot.input_indices[c];
        const float* source = evaluate_slot(song, source_index, n);
        const float gain = slot.input_gains[c];
        // A muted, silent or zero-gain source is left out; it has been evaluated all the same.
        if (song.slots[source_index].mute || gain == 0.0f || source == nullptr) continue;
        // The buffer still holds old samples, so the first audible input overwrites them and later
        // inputs add to it.
        if (!has_input) {
            scale_samples(buffer, source, gain, 2 * n);
        } else {
            add_scaled_samples(buffer, source, gain, 2 * n);
        }
        has_input = true;
    }
    slot.eval_state = EvalState::sounding;

    const double t0 = read_cycle_counter();
    const bool sounding = slot.machine->process(buffer, n, has_input);
    const double t1 = read_cycle_counter();
    slot.cycles += t1 - t0;
    if (song.observer != nullptr)
        song.observer->machine_output(slot_index, sounding ? buffer : nullptr, n);
    if (sounding) {
        slot.samples += n;
        return buffer;
    }
    // A silent piece counts as one sample, not n.
    slot.samples += 1;
    slot.eval_state = EvalState::silent;
    return nullptr;
}

void render_chunk(Song& song, int16_t* out, int n) {
    float* mix = song.mix_buffer.data();
    for (int j = 0; j < 2 * n; ++j) mix[j] = 0.0f;
    for (size_t i = 1; i < song.slots.size(); ++i) song.slots[i].eval_state = EvalState::pending;
    for (int k = 0; k < song.master_input_count; ++k) {
        const int source_index = song.master_inputs[k];
        const float* source = evaluate_slot(song, source_index, n);
        if (song.slots[source_index].mute || source == nullptr) continue;
        add_panned_frames(mix, source, song.master_left_gains[k], song.master_right_gains[k], n);
    }
    scale_to_output(mix, out, 2 * n);
}

}  // namespace halvenmoor
