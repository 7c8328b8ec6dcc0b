/*
 * Turns the sample generator's init data into typed commands and back, and checks a program before
 * it runs. Decoding moves one cursor through the bytes and encoding appends the same fields in the
 * same order and widths, so a change to one needs the matching change in the other. Validation
 * goes through the commands in program order, because a filter's check depends on how many samples
 * earlier commands put in its slot. For band-pass and notch filters it replays the envelopes
 * through the same coefficient design that SamplegenMachine::filter uses.
 */
#include "machines/samplegen/sample_program.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dsp/byte_cursor.h"
#include "dsp/envelope_state.h"

namespace halvenmoor {
namespace {

// index counts from 0 and the message from 1, so index 0 with "filter" gives "command 1 (filter)".
std::string command_name(size_t index, const char* what) {
    return "command " + std::to_string(index + 1) + " (" + what + ")";
}

// The false marks an error. The one warning here, for a filter_type above 3, is pushed directly
// with true.
void error(Problems& problems, std::string message) {
    problems.push_back({false, std::move(message)});
}

// Slots are signed bytes straight from the data, so negative values have to be ruled out too
// before one is used as an index.
bool valid_slot(int8_t slot) {
    return slot >= 0 && slot < kSampleSlots;
}

void check_slot(Problems& problems, const std::string& where, const char* field, int8_t slot) {
    if (!valid_slot(slot)) {
        error(problems, where + ": " + field + " " + std::to_string(slot) +
                            " is not a slot; slots are 0 to 3");
    }
}

// Frequency at envelope value e: start + e x (end - start).
double frequency_at(uint16_t start, uint16_t end, float e) {
    // The difference is signed, so a falling sweep works: 1000 to 200 at e = 0.25 gives 1000 +
    // 0.25 x -800 = 800. samplegen_machine.cpp has the same formula, and the two must agree for
    // check_band_filter to see the frequencies that are played.
    return start + static_cast<double>(e) * (static_cast<double>(end) - start);
}

}  // namespace

// Clears the program first, so an object can be reused, and appends a command only once all its
// fields have been read. After a false result the program therefore holds just the complete
// commands before the cut.
bool decode_sample_program(std::span<const uint8_t> init_data, SampleProgram& program,
                           Problems* problems) {
    program.commands.clear();
    if (init_data.empty()) return true;
    Problems local;
    // Without a caller's list the messages go to a local one that is dropped, so the code below
    // never has to test for null.
    Problems& out = problems != nullptr ? *problems : local;
    ByteCursor cursor(init_data);
    // The count is signed: a first byte of 0xFF reads as -1, the loop does not run and the result
    // is an empty program and true.
    const int count = cursor.i8();
    for (int k = 0; k < count; ++k) {
        const int8_t code = cursor.i8();
        // Catches data that ends between commands. With a count of 3 and bytes for two commands, k
        // is 2 here, the message says the data ends after 2, and both commands are kept.
        if (cursor.overrun()) {
            error(out, "the program declares " + std::to_string(count) +
                           " commands but its init data ends after " + std::to_string(k));
            return false;
        }
        const char* what = "unknown";
        // Marks the length of the list before this command, so that a cut can take back only this
        // command's messages and leave earlier ones, including any the caller already had.
        const size_t problems_before = out.size();
        SampleCommand command;
        switch (code) {
            case kGenerate: {
                what = "generate";
                const std::string where = command_name(k, what);
                GenerateCommand g;
                g.start_frequency = cursor.u16();
                g.end_frequency = cursor.u16();
                g.length = cursor.u16();
                g.mode = cursor.i8();
                g.noise_hold = cursor.i8();
                read_envelope_checked(cursor, g.frequency_envelope, where + " frequency_envelope",
                                      out);
                g.loop_start = cursor.u16();
                g.loop_end = cursor.u16();
                g.lead_in = cursor.u16();
                g.cycle_length = cursor.u16();
                g.ping_pong = cursor.i8();
                const uint16_t data_length = cursor.u16();
                const std::span<const uint8_t> data = cursor.bytes(data_length);
                // Copies the bytes as signed samples (0xFF becomes -1), so the program does not
                // depend on init_data staying alive.
                g.data.assign(data.begin(), data.end());
                g.slot = cursor.i8();
                command = std::move(g);
                break;
            }
            case kEnvelope: {
                what = "envelope";
                EnvelopeCommand e;
                e.length = cursor.u16();
                read_envelope_checked(cursor, e.envelope, command_name(k, what) + " envelope", out);
                e.slot = cursor.i8();
                command = std::move(e);
                break;
            }
            case kCombine: {
                what = "combine";
                CombineCommand c;
                c.source = cursor.i8();
                c.operation = cursor.i8();
                c.destination = cursor.i8();
                command = c;
                break;
            }
            case kFilter: {
                what = "filter";
                const std::string where = command_name(k, what);
                FilterCommand f;
                f.start_frequency = cursor.u16();
                f.end_frequency = cursor.u16();
                f.filter_type = cursor.u16();
                read_envelope_checked(cursor, f.frequency_envelope, where + " frequency_envelope",
                                      out);
                read_envelope_checked(cursor, f.resonance_envelope, where + " resonance_envelope",
                                      out);
                f.slot = cursor.i8();
                command = std::move(f);
                break;
            }
            default:
                // Consumes just the code byte, so the next byte is read as the next command's
                // code. Keeping the command preserves the numbering used in messages and lets
                // encoding write the byte back.
                command = UnknownCommand{code};
                break;
        }
        // One test covers all the field reads above, which relies on the overrun state staying set
        // after a failed read. It must come before the push_back, or a half-read command would
        // enter the program.
        if (cursor.overrun()) {
            // One message for the cut: drop what the command's envelopes said about it.
            out.resize(problems_before);
            error(out, command_name(k, what) + " runs past the end of the init data (" +
                           std::to_string(init_data.size()) + " bytes)");
            return false;
        }
        program.commands.push_back(std::move(command));
    }
    return true;
}

std::vector<uint8_t> encode_sample_program(const SampleProgram& program) {
    std::vector<uint8_t> out;
    // 127 is the largest count an i8 holds; 128 would be stored as -128 and decode as an empty
    // program.
    append_i8(out, static_cast<int8_t>(std::min<size_t>(program.commands.size(), 127)));
    for (const SampleCommand& command : program.commands) {
        if (const auto* g = std::get_if<GenerateCommand>(&command)) {
            append_i8(out, kGenerate);
            append_u16(out, g->start_frequency);
            append_u16(out, g->end_frequency);
            append_u16(out, g->length);
            append_i8(out, g->mode);
            append_i8(out, g->noise_hold);
            g->frequency_envelope.write(out);
            append_u16(out, g->loop_start);
            append_u16(out, g->loop_end);
            append_u16(out, g->lead_in);
            append_u16(out, g->cycle_length);
            append_i8(out, g->ping_pong);
            // The length has to precede the bytes, since decoding uses it to know how many to
            // take. validate_sample_program reports data above 65535 bytes, the most this field
            // can express.
            append_u16(out, static_cast<uint16_t>(g->data.size()));
            for (int8_t d : g->data) append_i8(out, d);
            append_i8(out, g->slot);
        } else if (const auto* e = std::get_if<EnvelopeCommand>(&command)) {
            append_i8(out, kEnvelope);
            append_u16(out, e->length);
            e->envelope.write(out);
            append_i8(out, e->slot);
        } else if (const auto* c = std::get_if<CombineCommand>(&command)) {
            append_i8(out, kCombine);
            append_i8(out, c->source);
            append_i8(out, c->operation);
            append_i8(out, c->destination);
        } else if (const auto* f = std::get_if<FilterCommand>(&command)) {
            append_i8(out, kFilter);
            append_u16(out, f->start_frequency);
            append_u16(out, f->end_frequency);
            append_u16(out, f->filter_type);
            f->frequency_envelope.write(out);
            f->resonance_envelope.write(out);
            append_i8(out, f->slot);
        } else {
            append_i8(out, std::get<UnknownCommand>(command).code);
        }
    }
    return out;
}

SampleFilterCoefficients design_sample_filter(int filter_type, float frequency, float resonance) {
    // Covers band-pass and notch, which share a narrower resonance range and a different alpha.
    // With resonance 0.5 the fourth power is 0.0625, so r is 0.35 here and 10.1 for low-pass and
    // high-pass.
    const bool band = filter_type >= kBandPassFilter;
    const double e = resonance;
    // 0.1 is the single-precision 0.100000001490116.
    const float r =
        static_cast<float>(e * e * e * e * (band ? 4.0 : 160.0) + static_cast<double>(0.1f));
    // 2 pi / 44100 in single precision.
    const float w = static_cast<float>(static_cast<double>(frequency) *
                                       static_cast<double>(0.00014247586659621447f));
    const float s = static_cast<float>(std::sin(static_cast<double>(w)));
    const float c = static_cast<float>(std::cos(static_cast<double>(w)));
    // A larger r widens the band-pass and notch but sharpens the low-pass and high-pass, where it
    // divides. The band form divides by s, and sinh grows exponentially: at 21,500 Hz its argument
    // is about 3.9 for resonance 0 but about 160 for resonance 1, which no longer fits a float.
    const float alpha = band ? static_cast<float>(s * std::sinh(static_cast<double>(r) * w / s))
                             : static_cast<float>(static_cast<double>(s) / r);
    float b0, b1, b2;
    switch (filter_type) {
        case kLowPassFilter:
            b0 = b2 = static_cast<float>((1.0 - c) / 2.0);
            b1 = static_cast<float>(1.0 - c);
            break;
        case kHighPassFilter:
            b0 = b2 = static_cast<float>((1.0 + c) / 2.0);
            b1 = static_cast<float>(-(1.0 + c));
            break;
        case kBandPassFilter:
            b0 = alpha;
            b1 = 0.0f;
            b2 = -alpha;
            break;
        // Notch: the numerator's zeros lie on the unit circle at w, which cancels that frequency.
        // A filter_type above 3 would land here as well, so callers must exclude it, as
        // SamplegenMachine::filter and validate_sample_program do.
        default:
            b0 = b2 = 1.0f;
            b1 = static_cast<float>(-2.0 * c);
            break;
    }
    const float a0 = static_cast<float>(1.0 + alpha);
    const float a1 = static_cast<float>(-2.0 * c);
    const float a2 = static_cast<float>(1.0 - alpha);
    // Scales everything so that a0 becomes 1. Low-pass at 11,025 Hz with resonance 0: s is 1, c
    // about 0, r 0.1 and alpha 10, so a0 is 11, b0 is 0.5 / 11 = 0.045 and the returned a2 is 9 /
    // 11 = 0.818.
    const float g = static_cast<float>(1.0 / a0);
    return {static_cast<float>(static_cast<double>(b0) * g),
            static_cast<float>(static_cast<double>(b1) * g),
            static_cast<float>(static_cast<double>(b2) * g),
            static_cast<float>(-static_cast<double>(a1) * g),
            static_cast<float>(-static_cast<double>(a2) * g)};
}

namespace {

// Runs a band-pass or notch filter command's two envelopes over `samples` samples as the
// program does and reports the frequencies at which sin w is 0 or the design overflows.
void check_band_filter(const FilterCommand& f, int samples, const std::string& where,
                       Problems& problems) {
    // Triggered and advanced exactly as in SamplegenMachine::filter, one step per sample with the
    // value taken after the step. A change to only one of them would make the check look at other
    // frequencies than those played.
    EnvelopeState fe, qe;
    fe.trigger(f.frequency_envelope, 0.0, true, 1);
    qe.trigger(f.resonance_envelope, 0.0, true, 1);
    double lo = 1e300, hi = -1e300;
    bool overflow = false;
    float overflow_at = 0.0f;
    for (int k = 0; k < samples; ++k) {
        const float freq = static_cast<float>(
            frequency_at(f.start_frequency, f.end_frequency, fe.advance(1, false)));
        const float eq = qe.advance(1, false);
        lo = std::min<double>(lo, freq);
        hi = std::max<double>(hi, freq);
        const SampleFilterCoefficients c = design_sample_filter(f.filter_type, freq, eq);
        // Infinity and NaN both count, and only the first frequency that gives one is kept for the
        // message.
        if (!overflow && !(std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) &&
                           std::isfinite(c.a1) && std::isfinite(c.a2))) {
            overflow = true;
            overflow_at = freq;
        }
    }
    if (samples == 0) return;
    // sin w is 0 at every multiple of 22,050 Hz: the band-pass and notch design divides by it.
    const double first = std::ceil(lo / 22050.0) * 22050.0;
    // Tested before overflow because coefficients near a multiple usually overflow too; the
    // command then gets one message, naming the cause.
    if (first <= hi) {
        error(problems, where + ": the frequency runs from " + std::to_string(lo) + " to " +
                            std::to_string(hi) + " Hz and reaches " + std::to_string(first) +
                            " Hz, where a band-pass or notch filter is undefined");
    } else if (overflow) {
        error(problems, where + ": at " + std::to_string(overflow_at) +
                            " Hz the filter's coefficients overflow (too close to a multiple "
                            "of 22,050 Hz for its resonance)");
    }
}

}  // namespace

// Only reports and carries on after each finding, so one pass can list problems from several
// commands. The program itself is not changed.
void validate_sample_program(const SampleProgram& program, Problems& problems) {
    if (program.commands.size() > 127) {
        error(problems, "the program has " + std::to_string(program.commands.size()) +
                            " commands; at most 127");
    }
    // Samples in each slot at the current point of the program, starting from empty slots. Only
    // generate and envelope commands set a length; combine and filter work within the existing
    // one.
    int counts[kSampleSlots] = {0, 0, 0, 0};
    for (size_t k = 0; k < program.commands.size(); ++k) {
        const SampleCommand& command = program.commands[k];
        if (const auto* g = std::get_if<GenerateCommand>(&command)) {
            const std::string where = command_name(k, "generate");
            check_slot(problems, where, "slot", g->slot);
            // Noise never reads its frequency envelope, so faults in it would not affect the
            // sound.
            if (g->mode != kNoise)
                validate_envelope(g->frequency_envelope, 1, where + " frequency_envelope",
                                  problems);
            if (g->data.size() > 65535) {
                error(problems,
                      where + ": " + std::to_string(g->data.size()) + " data bytes; at most 65535");
            }
            // Mirrors SamplegenMachine::generate, where every mode other than sine and noise plays
            // the data. Empty data is accepted and leaves the slot silent.
            const bool wavetable = g->mode != kSine && g->mode != kNoise;
            if (wavetable && !g->data.empty()) {
                if (g->loop_end <= g->loop_start) {
                    error(problems, where + ": loop_end " + std::to_string(g->loop_end) +
                                        " must be greater than loop_start " +
                                        std::to_string(g->loop_start));
                } else if (g->data.size() < static_cast<size_t>(g->loop_end) + 1) {
                    error(problems, where + ": loop_end " + std::to_string(g->loop_end) +
                                        " needs at least " + std::to_string(g->loop_end + 1) +
                                        " data bytes; there are " + std::to_string(g->data.size()));
                }
            }
            // Recorded after this command's checks so that later filters see the new length. The
            // guard is needed because check_slot only reports a bad slot and does not stop the
            // pass.
            if (valid_slot(g->slot)) counts[g->slot] = g->length;
        } else if (const auto* e = std::get_if<EnvelopeCommand>(&command)) {
            const std::string where = command_name(k, "envelope");
            check_slot(problems, where, "slot", e->slot);
            validate_envelope(e->envelope, 1, where + " envelope", problems);
            if (valid_slot(e->slot)) counts[e->slot] = e->length;
        } else if (const auto* c = std::get_if<CombineCommand>(&command)) {
            const std::string where = command_name(k, "combine");
            check_slot(problems, where, "source", c->source);
            check_slot(problems, where, "destination", c->destination);
        } else if (const auto* f = std::get_if<FilterCommand>(&command)) {
            const std::string where = command_name(k, "filter");
            check_slot(problems, where, "slot", f->slot);
            validate_envelope(f->frequency_envelope, 1, where + " frequency_envelope", problems);
            validate_envelope(f->resonance_envelope, 1, where + " resonance_envelope", problems);
            if (f->filter_type > kNotchFilter) {
                problems.push_back({true, where + ": filter_type " +
                                              std::to_string(f->filter_type) +
                                              " is not 0 to 3; the command leaves its slot "
                                              "unchanged"});
            } else if (f->filter_type >= kBandPassFilter && valid_slot(f->slot)) {
                // Replays as many samples as the slot holds at this point. A filter placed before
                // anything has filled its slot gets 0 and reports nothing.
                check_band_filter(*f, counts[f->slot], where, problems);
            }
        }
    }
}

}  // namespace halvenmoor
