/*
 * Builds the machine objects of a loaded song and puts its playing state at the start. The
 * one-argument form supplies a creator that takes the factory function from the type table; the
 * other does the work with whatever creator it is given.
 */
#include "machine_factory.h"

#include <string>

#include "machine_types.h"
#include "song_image.h"

namespace halvenmoor {

void create_machines(Song& song) {
    create_machines(song, [](uint8_t type, const SongTiming& timing) -> std::unique_ptr<Machine> {
        const MachineTypeInfo& info = *machine_type_info(type);
        if (info.create == nullptr) return nullptr;
        return info.create(timing);
    });
}

void create_machines(Song& song, const MachineCreator& creator) {
    // Must come before the loop, because each creator call receives this timing.
    song.timing.samples_per_tick = samples_per_tick_for(song.master_bpm(), song.master_tpb());
    // Slot 0 is the master, which has no machine object; only its pattern slots are reset, after
    // the loop.
    for (size_t i = 1; i < song.slots.size(); ++i) {
        MachineSlot& slot = song.slots[i];
        const MachineTypeInfo& info = *machine_type_info(slot.type);
        slot.machine = creator(slot.type, song.timing);
        // Machines created for earlier slots stay in the song when this throws.
        if (slot.machine == nullptr)
            throw SongImageError(std::string("machine type ") + std::string(info.name) +
                                     " is not available in this build",
                                 0, static_cast<int>(i));
        Machine& m = *slot.machine;
        m.init(std::span<const uint8_t>(slot.init_data, slot.init_length));
        if (info.track_bytes != 0) {
            m.set_track_count(slot.track_count);
            m.track_params = slot.initial_params.track_params;
        }
        m.global_params = slot.initial_params.global_params;
        m.tick();
        slot.pattern_slots.fill(nullptr);
        slot.mute = false;
    }
    song.slots[0].pattern_slots.fill(nullptr);
    song.current_tick = 0;
}

}  // namespace halvenmoor
