/*
 * Checks a decoded song for parameters out of range, blocks and setups that a machine type's own
 * rules object to, and gains that are not finite. The gains come first, then each record after the
 * master with its initial parameters, its patterns and its setup. Pointers into the song's image
 * are turned back into byte offsets, so that a problem can be reported where it lies in the file.
 * Problems over the limit are counted in one shared counter and summed up in a closing line.
 */
#include "image_check.h"

#include <cmath>
#include <functional>
#include <span>

#include "machine_rules.h"
#include "param_values.h"
#include "player/machine_types.h"

namespace halvenmoor::songtool {
namespace {

// An image of millions of rows could report millions of problems; the first ones tell.
constexpr size_t kMaxReported = 200;

// Made for a single run: it keeps references to the song and the diagnostics, so both must outlive
// it, and the counter of left-out problems is not reset.
class ImageChecker {
  public:
    ImageChecker(const Song& song, Diagnostics& diagnostics)
        : song_(song), diagnostics_(diagnostics) {}

    void run();

  private:
    // The limit looks at errors alone, and those already in the diagnostics before this check use
    // it up too.
    void report(int64_t offset, const std::string& message) {
        if (diagnostics_.error_count() < kMaxReported)
            diagnostics_.error_at_offset(offset, message);
        else
            ++suppressed_;
    }
    void check_group(const GroupLayout& layout, const uint8_t* group, int64_t offset,
                     const std::string& where);
    void check_blocks(const MachineSlot& slot, const MachineTypeInfo& info, const std::string& what);
    void check_gains();
    void check_row(const MachineSlot& slot, const MachineTypeInfo& info, const GroupLayout& global,
                   const GroupLayout& track, const PatternRow& row, const std::string& where);

    const Song& song_;
    Diagnostics& diagnostics_;
    size_t suppressed_ = 0;
};

void ImageChecker::check_group(const GroupLayout& layout, const uint8_t* group, int64_t offset,
                               const std::string& where) {
    // The span is made from a bare pointer, so the caller must pass a group of at least
    // layout.size() bytes.
    const std::span<const uint8_t> bytes(group, layout.size());
    for (const ParamField& f : layout.fields()) {
        const uint16_t v = field_value(bytes, f);
        // The field's no_value passes even outside its range: with 0..128 and a no_value of 255,
        // 255 is accepted and 129 is reported.
        if (v == f.no_value || (v >= f.min && v <= f.max)) continue;
        // An unknown position has to stay -1; adding a field offset of 3 would turn it into 2,
        // which looks like a real one.
        report(offset >= 0 ? offset + f.offset : -1,
               where + ": " + std::string(f.name) + " " + std::to_string(v) + " is out of range " +
                   std::to_string(f.min) + ".." + std::to_string(f.max));
    }
}

void ImageChecker::check_row(const MachineSlot& slot, const MachineTypeInfo& info,
                             const GroupLayout& global, const GroupLayout& track,
                             const PatternRow& row, const std::string& where) {
    // The pointer is tested because check_group reads through it.
    if (info.global_bytes > 0 && row.global_params != nullptr)
        check_group(global, row.global_params, image_offset(song_, row.global_params), where);
    if (info.track_bytes > 0 && row.track_params != nullptr) {
        const int64_t base = image_offset(song_, row.track_params);
        for (int t = 0; t < slot.track_count; ++t) {
            // The tracks' groups lie back to back: at 4 bytes a track, track 2 starts at byte 8.
            const size_t at = size_t{info.track_bytes} * t;
            check_group(track, row.track_params + at,
                        base >= 0 ? base + static_cast<int64_t>(at) : -1,
                        where + ", track " + std::to_string(t));
        }
    }
}

void ImageChecker::check_blocks(const MachineSlot& slot, const MachineTypeInfo& info,
                                const std::string& what) {
    std::vector<GivenBlock> blocks;
    std::vector<std::pair<size_t, size_t>> rows;  // pattern and row of blocks[i + 1]
    // The initial block takes index 0 and has no entry in rows, hence the i - 1 below. With two
    // patterns of two rows, block 3 is pattern 1, row 0. Null blocks are added as well, which
    // keeps the two lists in step.
    blocks.push_back({slot.initial_params.global_params, true});
    for (size_t p = 0; p < slot.patterns.size(); ++p)
        for (size_t r = 0; r < slot.patterns[p].rows.size(); ++r) {
            blocks.push_back({slot.patterns[p].rows[r].global_params, false});
            rows.push_back({p, r});
        }
    // The callback refers to the local lists, so it must not be kept beyond this call.
    info.check_blocks(blocks, [&](size_t i, const BlockProblem& given) {
        const Problem& problem = given.problem;
        // Warnings count towards the limit here, so a rule that warns on row after row cannot fill
        // the list.
        if (diagnostics_.all().size() >= kMaxReported) {
            ++suppressed_;
            return;
        }
        const std::string where = i == 0 ? what + ", initial parameters"
                                         : what + ", pattern " + std::to_string(rows[i - 1].first) +
                                               ", row " + std::to_string(rows[i - 1].second);
        if (problem.warning)
            diagnostics_.warning_at_offset(image_offset(song_, blocks[i].bytes),
                                           where + ": " + problem.message);
        else
            report(image_offset(song_, blocks[i].bytes), where + ": " + problem.message);
    });
}

// A gain that is not a finite number makes the mix NaN or infinite; a YAML song cannot write
// one, and decompile refuses it.
void ImageChecker::check_gains() {
    auto check = [&](float gain, int64_t offset, const std::string& what) {
        if (std::isfinite(gain)) return;
        report(offset,
               what + " is " + (std::isnan(gain) ? "NaN" : "infinite") + ", not a finite number");
    };
    // The master's record starts at byte 2: type, 5-byte block, input count, indices, then
    // the left gains and the right gains.
    const auto inputs = static_cast<int64_t>(song_.master_input_count);
    for (int64_t c = 0; c < inputs; ++c) {
        // With 2 inputs the indices fill bytes 12 to 19, the left gains start at 20 and the right
        // gains at 28.
        check(song_.master_left_gains[c], 12 + 4 * inputs + 4 * c,
              "record 0 (master): the left gain of input " + std::to_string(c));
        check(song_.master_right_gains[c], 12 + 8 * inputs + 4 * c,
              "record 0 (master): the right gain of input " + std::to_string(c));
    }
    for (size_t i = 1; i < song_.slots.size(); ++i) {
        const MachineSlot& slot = song_.slots[i];
        // The gains lie just before the connection bytes.
        const int64_t gains = image_offset(song_, slot.connection_bytes) - 4 * slot.input_count;
        // A gain takes 4 bytes: with the connection bytes at 100 and 3 inputs, the gains start at
        // 88 and the last one is at 96.
        for (int c = 0; c < slot.input_count; ++c)
            check(slot.input_gains[c], gains + 4 * c,
                  "record " + std::to_string(i) + " (" +
                      std::string(machine_type_info(slot.type)->name) + "): the gain of input " +
                      std::to_string(c));
    }
}

void ImageChecker::run() {
    check_gains();
    for (size_t i = 1; i < song_.slots.size(); ++i) {
        const MachineSlot& slot = song_.slots[i];
        const MachineTypeInfo& info = *machine_type_info(slot.type);
        const std::string what =
            "record " + std::to_string(i) + " (" + std::string(info.name) + ")";
        // The record starts 3 bytes (type, init length) before its init data.
        const int64_t record = image_offset(song_, slot.init_data) - 3;
        // Has to come before the layouts, which are built from info.params. The record's other
        // checks are skipped with it.
        if (info.create == nullptr || info.params == nullptr) {
            report(record, what + ": machine type " + std::string(info.name) +
                               " is not built into this player yet");
            continue;
        }
        const GroupLayout global(info.params->global, info.global_bytes);
        const GroupLayout track(info.params->track, info.track_bytes);
        check_row(slot, info, global, track, slot.initial_params, what + ", initial parameters");
        for (size_t p = 0; p < slot.patterns.size(); ++p)
            for (size_t r = 0; r < slot.patterns[p].rows.size(); ++r)
                check_row(slot, info, global, track, slot.patterns[p].rows[r],
                          what + ", pattern " + std::to_string(p) + ", row " + std::to_string(r));
        if (info.check_blocks != nullptr) check_blocks(slot, info, what);
        // The setup's problems are all placed at the start of the record, whichever init byte they
        // concern.
        if (info.validate_setup != nullptr) {
            Problems problems;
            info.validate_setup(std::span<const uint8_t>(slot.init_data, slot.init_length),
                                slot.track_count, problems);
            for (const Problem& problem : problems) {
                if (problem.warning)
                    diagnostics_.warning_at_offset(record, what + ": " + problem.message);
                else
                    report(record, what + ": " + problem.message);
            }
        }
    }
    // Added directly, since report may be at its limit and would then just raise the counter
    // again.
    if (suppressed_ > 0)
        diagnostics_.error_in_file("and " + std::to_string(suppressed_) + " more problems");
}

}  // namespace

int64_t image_offset(const Song& song, const uint8_t* p) {
    const uint8_t* begin = song.image.data();
    // std::less orders any two pointers, while a plain < between pointers into different arrays
    // has no specified result.
    const std::less<const uint8_t*> before;
    // A pointer just past the last byte is accepted and gives the image's size, the place where an
    // empty run at the end would start.
    if (p == nullptr || before(p, begin) || before(begin + song.image.size(), p)) return -1;
    return p - begin;
}

void check_image(const Song& song, Diagnostics& diagnostics) {
    ImageChecker(song, diagnostics).run();
}

}  // namespace halvenmoor::songtool
