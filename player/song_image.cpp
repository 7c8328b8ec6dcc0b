/*
 * Turns a stored song into a Song whose rows and init data point into its own decoded image, or
 * into its expanded blocks. decode_song undoes the byte shift, parse_song hands the image to the
 * song, and Parser moves one cursor through it: the machine records, then the check for cycles,
 * then the sequence, which needs the records' pattern counts. Counts read from the image are held
 * to a limit or to the memory budget before they size a table. A problem leaves as an exception
 * that carries its byte offset.
 */
#include "song_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "machine_types.h"

namespace halvenmoor {
namespace {

// First byte of a block stored in full. Any other first byte is the number of index and value
// pairs, so a sparse block cannot have exactly seven of them.
constexpr uint8_t kRawMarker = 7;
// Rows that take no bytes at all (no inputs, no blocks) cost memory but nothing in the
// image; this bounds what a tiny image can make the loader allocate.
constexpr size_t kMaxTotalRows = size_t{1} << 22;
// Sparse blocks are expanded into memory; this bounds the expansion of a small image.
constexpr size_t kMaxExpandedBytes = size_t{64} << 20;
// Bounds the machine count; what the machines take is held to the song's memory budget.
constexpr int kMaxMachines = 1024;
// A block expanded from its sparse form: its bytes, its vector, and the allocator's own.
constexpr uint64_t kExpandedBlockOverhead = sizeof(std::vector<uint8_t>) + 16;
constexpr size_t kMaxGraphDepth = 1024;

std::string describe_type(uint8_t type) {
    const MachineTypeInfo* info = machine_type_info(type);
    return info ? std::string(info->name) : "type " + std::to_string(type);
}

// Ticks count as unsigned 32-bit numbers: an event at a negative tick happens after 2^31.
bool happens_before(const SequenceEvent& a, const SequenceEvent& b) {
    // Tick -1 compares as 4,294,967,295 and so comes last.
    return static_cast<uint32_t>(a.tick) < static_cast<uint32_t>(b.tick);
}

// Gives the track the order its events happen in, unless they are stored in it already.
void order_by_tick(SequenceTrack& track) {
    const std::vector<SequenceEvent>& events = track.events;
    // Events that share a tick count as sorted, so by_tick stays empty for them and
    // event_in_tick_order reads the events directly.
    if (std::is_sorted(events.begin(), events.end(), happens_before)) return;
    track.by_tick.resize(events.size());
    std::iota(track.by_tick.begin(), track.by_tick.end(), 0u);
    // The sort has to be stable to keep events of one tick in stored order: ticks 8, 0, 8 give
    // by_tick 1, 0, 2.
    std::stable_sort(track.by_tick.begin(), track.by_tick.end(),
                     [&](uint32_t a, uint32_t b) { return happens_before(events[a], events[b]); });
}

// Reads one image from front to back into the song it was given. The readers advance the shared
// cursor, so the order of the calls is the layout of the format, and swapping two of them misreads
// everything after.
class Parser {
  public:
    // data_ refers to the song's own image, not to a copy, so the pointers that take returns stay
    // good as long as the song leaves its image alone.
    explicit Parser(Song& song) : song_(song), data_(song.image) {}

    void parse();

  private:
    [[noreturn]] void fail(const std::string& what, size_t offset) const {
        throw SongImageError(what, offset, record_);
    }
    [[noreturn]] void fail(const std::string& what) const { fail(what, pos_); }

    // Ensures that `n` more bytes exist at the cursor.
    void need(size_t n, const char* what) const {
        // pos_ is at most the image size, so this subtraction cannot wrap, whereas pos_ + n could.
        if (n > data_.size() - pos_)
            fail(std::string("image ends inside ") + what + " (" + std::to_string(n) +
                 " bytes needed, " + std::to_string(data_.size() - pos_) + " left)");
    }
    const uint8_t* take(size_t n, const char* what) {
        need(n, what);
        const uint8_t* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }
    uint8_t u8(const char* what) { return *take(1, what); }
    uint16_t u16(const char* what) { return read_u16(take(2, what)); }
    uint32_t u32(const char* what) { return read_u32(take(4, what)); }
    int32_t i32(const char* what) { return static_cast<int32_t>(u32(what)); }
    float f32(const char* what) {
        const uint32_t bits = u32(what);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }

    const uint8_t* param_block(size_t size, const char* what);
    void row_params(const MachineTypeInfo& info, const MachineSlot& slot, PatternRow& row,
                    const char* what);
    std::vector<int32_t> input_list(int32_t count, const char* what);
    void check_tempo(const uint8_t* block, bool required, size_t offset);
    void patterns(MachineSlot& slot, bool master);
    void sequence();
    void check_cycles();
    // Adds `bytes` to one part of the song's memory; fails, naming the budget and each part,
    // once the song would take more than the budget.
    void charge(uint64_t SongMemory::*part, uint64_t bytes, size_t offset);

    Song& song_;
    const std::vector<uint8_t>& data_;
    // Moved by take alone, after need has passed, which keeps it within 0 and the image size.
    size_t pos_ = 0;
    // Goes into the errors; -1 while no machine record is being read.
    int record_ = -1;
    // Where each record starts, kept so that check_cycles, which runs after the records are read,
    // can still point at the one at fault.
    std::vector<size_t> record_offsets_;
    size_t total_rows_ = 0;
    size_t expanded_bytes_ = 0;
};

// Adds first and compares afterwards, so the totals in the message include the request that went
// over. Call it before the allocation it stands for; otherwise the memory is already taken when
// the song is refused.
void Parser::charge(uint64_t SongMemory::*part, uint64_t bytes, size_t offset) {
    SongMemory& m = song_.memory;
    m.*part += bytes;
    if (m.total() <= kSongMemoryBudget) return;
    auto mib = [](uint64_t b) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(b) / (1 << 20));
        return std::string(text);
    };
    const std::string parts = "machines " + mib(m.machines) + ", patterns " + mib(m.patterns) +
                              ", sequence " + mib(m.sequence) + ", image " + mib(m.image);
    throw SongTooLargeError("the song needs more than " + std::to_string(kSongMemoryBudget >> 20) +
                                " MiB of memory, the most a song may take (up to here: " + parts +
                                ")",
                            offset, record_);
}

// Returns a block of `size` bytes, in place when stored raw, otherwise built in expanded_blocks.
// The sparse form is a count, then all indices, then all values. With size 5, the bytes 2, 0, 3,
// 10, 20 give 10, FF, FF, 20, FF, the FF being hex. A count of 0 gives a block full of 0xFF, and
// for a repeated index the last value stays.
const uint8_t* Parser::param_block(size_t size, const char* what) {
    const size_t at = pos_;
    const uint8_t marker = u8(what);
    if (marker == kRawMarker) return take(size, what);
    const uint8_t* index = take(marker, what);
    const uint8_t* value = take(marker, what);
    // Counted over the whole song: a single marker byte in the image can stand for a large track
    // block, so the image size does not limit this.
    expanded_bytes_ += size;
    if (expanded_bytes_ > kMaxExpandedBytes)
        fail(std::string("sparse blocks expand to more than 64 MiB at ") + what, at);
    charge(&SongMemory::patterns, size + kExpandedBlockOverhead, at);
    // Rows keep pointers into these blocks. Adding at the end of a deque leaves its earlier
    // elements where they are; a vector of blocks would lack that guarantee.
    std::vector<uint8_t>& block = song_.expanded_blocks.emplace_back(size, 0xFF);
    for (size_t i = 0; i < marker; ++i) {
        // An index byte can go up to 255 while a block may be shorter, so this check keeps the
        // write below inside it.
        if (index[i] >= size)
            fail(std::string("sparse index ") + std::to_string(index[i]) + " in " + what +
                     " is not below its size " + std::to_string(size),
                 at + 1 + i);
        block[index[i]] = value[i];
    }
    return block.data();
}

void Parser::row_params(const MachineTypeInfo& info, const MachineSlot& slot, PatternRow& row,
                        const char* what) {
    // A block of size zero has no marker byte in the image either. Calling param_block for it
    // would eat the next field, so the pointer stays null instead.
    if (info.global_bytes > 0) row.global_params = param_block(info.global_bytes, what);
    // Three bytes per track and four tracks make one block of 12 bytes, with a single marker. The
    // track count must have been read before this.
    const size_t track_size = size_t{info.track_bytes} * slot.track_count;
    if (track_size > 0) row.track_params = param_block(track_size, what);
}

std::vector<int32_t> Parser::input_list(int32_t count, const char* what) {
    // Callers have just read the 4-byte count, so an error about it points back at that field.
    // Nothing may be read between the count and this call.
    const size_t at = pos_ - 4;
    // Has to come before the vector is sized, since a negative count would turn into an enormous
    // size_t.
    if (count < 0 || count > kMaxInputs)
        fail(std::string(what) + " " + std::to_string(count) + " is not within 0..64", at);
    std::vector<int32_t> indices(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
        const size_t here = pos_;
        indices[k] = i32("input indices");
        // Record 0, the master, cannot be a source. A record may name a later one or itself, which
        // is why check_cycles waits until the records are all read.
        if (indices[k] < 1 || indices[k] >= song_.machine_count)
            fail("input " + std::to_string(k) + " names record " + std::to_string(indices[k]) +
                     ", not one of 1.." + std::to_string(song_.machine_count - 1),
                 here);
    }
    return indices;
}

// Checks a 5-byte tempo block, with the BPM in bytes 2 and 3 and the TPB in byte 4. `required` is
// set for the master block, which has nothing to fall back on; a tempo row may leave out either
// value with 0xFFFF or 0xFF.
void Parser::check_tempo(const uint8_t* block, bool required, size_t offset) {
    const uint16_t bpm = read_u16(block + 2);
    const uint8_t tpb = block[4];
    if (bpm == 0 || (required && bpm == 0xFFFF))
        fail("tempo of " + std::to_string(bpm) + " beats per minute", offset + 2);
    if (tpb == 0 || (required && tpb == 0xFF))
        fail("tempo of " + std::to_string(tpb) + " ticks per beat", offset + 4);
    // Values a row does not give fall back to the master block, parsed before any row.
    const uint32_t b = bpm == 0xFFFF ? song_.master_bpm() : bpm;
    const uint32_t t = tpb == 0xFF ? song_.master_tpb() : tpb;
    // The pair is judged after the fallback, since each value may be fine alone. A row with no BPM
    // and a TPB of 8 under a master of 120 and 4 is tested as 120 x 8, or 960 ticks per minute.
    if (samples_per_tick_for(b, t) == 0)
        fail("tempo of " + std::to_string(b) + " x " + std::to_string(t) +
                 " ticks per minute is faster than one tick per frame",
             offset + 2);
}

// Reads a record's patterns. It must run after the inputs are known, because input_count sets the
// length of the gain rows.
void Parser::patterns(MachineSlot& slot, bool master) {
    const MachineTypeInfo& info = *machine_type_info(slot.type);
    slot.pattern_count = u16("pattern count");
    charge(&SongMemory::patterns, uint64_t{slot.pattern_count} * sizeof(Pattern), pos_ - 2);
    slot.patterns.resize(slot.pattern_count);
    for (int p = 0; p < slot.pattern_count; ++p) {
        Pattern& pattern = slot.patterns[p];
        const size_t at = pos_;
        pattern.row_count = u16("row count");
        u8("pattern");  // reserved: every row carries its gain row whatever this byte is
        if (pattern.row_count == 0) fail("pattern " + std::to_string(p) + " has no rows", at);
        total_rows_ += pattern.row_count;
        if (total_rows_ > kMaxTotalRows) fail("more than 4,194,304 pattern rows in the song", at);
        charge(&SongMemory::patterns, uint64_t{pattern.row_count} * sizeof(PatternRow), at);
        pattern.rows.resize(pattern.row_count);
        for (PatternRow& row : pattern.rows) {
            // Two bytes per input. The master's inputs are counted in master_input_count and its
            // slot's input_count stays 0, so a master row takes no gain bytes here.
            row.gains = take(size_t{2} * slot.input_count, "gain row");
            if (master) {
                const size_t here = pos_;
                row.global_params = take(5, "tempo row");
                check_tempo(row.global_params, false, here);
            } else {
                row_params(info, slot, row, "pattern row");
            }
        }
    }
}

void Parser::sequence() {
    record_ = -1;
    // These two fields are read to move the cursor past them; their values are dropped.
    u32("sequence");
    u32("sequence");
    song_.end_tick = u32("end tick");
    const uint16_t track_count = u16("sequence track count");
    charge(&SongMemory::sequence, uint64_t{track_count} * sizeof(SequenceTrack), pos_ - 2);
    song_.sequence_tracks.resize(track_count);
    for (int t = 0; t < track_count; ++t) {
        SequenceTrack& track = song_.sequence_tracks[t];
        const size_t at = pos_;
        track.machine_index = u16("sequence track");
        if (track.machine_index >= song_.machine_count)
            fail("sequence track " + std::to_string(t) + " names record " +
                     std::to_string(track.machine_index) + " of " +
                     std::to_string(song_.machine_count),
                 at);
        MachineSlot& slot = song_.slots[track.machine_index];
        // Tested before the increment below: the eighth track finds 7 and gets slot 7, the ninth
        // finds 8 and is refused.
        if (slot.sequence_track_count >= kPatternSlots)
            fail("sequence track " + std::to_string(t) + " is the ninth to drive record " +
                     std::to_string(track.machine_index) + "; a machine has 8 pattern slots",
                 at);
        // Tracks of one machine get its pattern slots in stored order, the first one slot 0.
        track.pattern_slot = slot.sequence_track_count++;
        track.event_count = u32("event count");
        // An event takes 8 bytes, so a count larger than the rest of the image can hold fails
        // here, before the vector is sized by it.
        need(size_t{8} * track.event_count, "sequence events");
        charge(&SongMemory::sequence, uint64_t{track.event_count} * sizeof(SequenceEvent), pos_);
        track.events.resize(track.event_count);
        for (SequenceEvent& e : track.events) {
            const size_t here = pos_;
            e.tick = i32("event");
            e.value = i32("event");
            const uint32_t value = static_cast<uint32_t>(e.value);
            // Values below 16 name no pattern; 16 is pattern 0, so 19 needs a machine with at
            // least 4 patterns. A negative value is huge as unsigned and is refused too.
            if (value >= 16 && value - 16 >= slot.pattern_count)
                fail("sequence track " + std::to_string(t) + " plays pattern " +
                         std::to_string(value - 16) + " of record " +
                         std::to_string(track.machine_index) + ", which has " +
                         std::to_string(slot.pattern_count) + " patterns",
                     here + 4);
        }
    }
    if (pos_ != data_.size())
        fail(std::to_string(data_.size() - pos_) + " bytes after the end of the sequence");
    for (SequenceTrack& track : song_.sequence_tracks) {
        order_by_tick(track);
        // Adds nothing for a track whose events were stored in order.
        charge(&SongMemory::sequence, track.by_tick.size() * sizeof(uint32_t), pos_);
    }
}

// Rejects connections that loop back, on which evaluate_slot would recurse endlessly. It keeps its
// own stack of a node and its next input to visit, so the walk itself does not recurse.
void Parser::check_cycles() {
    // Depth-first walk with colours: 0 unvisited, 1 on the current path, 2 done.
    std::vector<uint8_t> colour(song_.machine_count, 0);
    std::vector<std::pair<int, size_t>> stack;
    for (int start = 1; start < song_.machine_count; ++start) {
        if (colour[start] != 0) continue;
        stack.push_back({start, 0});
        colour[start] = 1;
        while (!stack.empty()) {
            // Both names refer into the stack's top entry, so they must not be used after a push
            // or pop. The input counter is advanced before the push for that reason.
            auto& [node, next] = stack.back();
            const MachineSlot& slot = song_.slots[node];
            if (next == slot.input_indices.size()) {
                colour[node] = 2;
                stack.pop_back();
                continue;
            }
            const int source = slot.input_indices[next++];
            // The source is still on the current path, so it feeds itself: 2 into 3 and 3 into 2,
            // or a machine wired to its own input. A source with colour 2 is merely shared by
            // several machines, which is allowed.
            if (colour[source] == 1) {
                throw SongImageError("connections form a cycle through record " +
                                         std::to_string(source) + " (" +
                                         describe_type(song_.slots[source].type) + ")",
                                     record_offsets_[source], source);
            }
            if (colour[source] == 0) {
                // Evaluation recurses along connections; keep its depth far from the stack's.
                if (stack.size() >= kMaxGraphDepth)
                    throw SongImageError("connections nest more than 1024 machines deep",
                                         record_offsets_[source], source);
                colour[source] = 1;
                stack.push_back({source, 0});
            }
        }
    }
}

// Reads the whole image. The slots are sized once, before the records, so references to them hold
// throughout.
void Parser::parse() {
    charge(&SongMemory::image, data_.size() + sizeof(float) * 2 * kMixBufferFrames, 0);
    song_.machine_count = u16("machine count");
    // The master is slots[0], which other code reads without asking whether it exists.
    if (song_.machine_count == 0) fail("the song has no master record", 0);
    if (song_.machine_count > kMaxMachines)
        fail("the song has " + std::to_string(song_.machine_count) +
                 " machine records; at most 1024 are supported",
             0);
    charge(&SongMemory::machines, uint64_t{song_.machine_count} * sizeof(MachineSlot), 0);
    song_.slots.resize(song_.machine_count);
    for (int i = 0; i < song_.machine_count; ++i) {
        record_ = i;
        MachineSlot& slot = song_.slots[i];
        const size_t at = pos_;
        record_offsets_.push_back(at);
        slot.type = u8("machine record");
        const MachineTypeInfo* info = machine_type_info(slot.type);
        if (info == nullptr) fail("unknown machine type " + std::to_string(slot.type), at);
        if (i == 0 && slot.type != 0)
            fail("record 0 must be the master, not " + describe_type(slot.type), at);
        if (i != 0 && slot.type == 0) fail("only record 0 may be a master", at);
        if (i == 0) {
            const size_t here = pos_;
            // Must be stored before check_tempo and before any pattern, since the tempo fallback
            // reads it through the song.
            slot.master_params = take(5, "master parameter block");
            check_tempo(slot.master_params, true, here);
            song_.master_input_count = i32("master input count");
            song_.master_inputs = input_list(song_.master_input_count, "master input count");
            song_.master_left_gains.resize(song_.master_input_count);
            song_.master_right_gains.resize(song_.master_input_count);
            for (float& g : song_.master_left_gains) g = f32("master left gains");
            for (float& g : song_.master_right_gains) g = f32("master right gains");
        } else {
            // Pays in advance for the machine object and for the work buffer that parse_song
            // allocates once parsing has succeeded.
            charge(&SongMemory::machines,
                   info->machine_bytes + sizeof(float) * 2 * kMachineBufferFrames, at);
            slot.init_length = u16("init length");
            slot.init_data = take(slot.init_length, "init data");
            slot.track_count = u16("track count");
            row_params(*info, slot, slot.initial_params, "initial parameters");
            slot.input_count = i32("input count");
            slot.input_indices = input_list(slot.input_count, "input count");
            charge(&SongMemory::machines, 2 * sizeof(float) * slot.input_indices.size(), at);
            slot.input_gains.resize(slot.input_count);
            for (float& g : slot.input_gains) g = f32("input gains");
            slot.connection_bytes = take(static_cast<size_t>(slot.input_count), "connections");
        }
        slot.sequence_track_count = 0;
        patterns(slot, i == 0);
    }
    record_ = -1;
    check_cycles();
    sequence();
    song_.current_tick = 0;
}

}  // namespace

// The message reads like "record 3, byte 120: ...", without the record part when it is -1. The
// base class is built before the members, so detail is moved from only after the message has used
// it.
SongImageError::SongImageError(std::string detail, size_t offset, int record)
    : std::runtime_error((record >= 0 ? "record " + std::to_string(record) + ", " : "") + "byte " +
                         std::to_string(offset) + ": " + detail),
      detail_(std::move(detail)),
      offset_(offset),
      record_(record) {}

// A stored 0 wraps round to 255.
void unshift_image(std::span<uint8_t> image) {
    for (uint8_t& b : image) b = static_cast<uint8_t>(b - 1);
}

std::unique_ptr<Song> parse_song(std::vector<uint8_t> decoded) {
    auto song = std::make_unique<Song>();
    // The image moves in before parsing, because the parser stores pointers into it.
    song->image = std::move(decoded);
    song->mix_buffer.assign(2 * kMixBufferFrames, 0.0f);
    Parser(*song).parse();
    // The master has no buffer of its own; it mixes into mix_buffer.
    for (size_t i = 1; i < song->slots.size(); ++i)
        song->slots[i].buffer.assign(2 * kMachineBufferFrames, 0.0f);
    return song;
}

std::unique_ptr<Song> decode_song(std::span<const uint8_t> stored) {
    std::vector<uint8_t> image(stored.begin(), stored.end());
    unshift_image(image);
    return parse_song(std::move(image));
}

}  // namespace halvenmoor
