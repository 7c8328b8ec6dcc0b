#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "song.h"

namespace halvenmoor {

// A song image that cannot be played: truncated, or breaking a rule of the format.
class SongImageError : public std::runtime_error {
  public:
    // `record` is the machine record the problem lies in, -1 outside the records.
    SongImageError(std::string detail, size_t offset, int record);
    const std::string& detail() const { return detail_; }
    size_t offset() const { return offset_; }
    int record() const { return record_; }

  private:
    std::string detail_;
    size_t offset_;
    int record_;
};

// A song that would take more memory than a song may (kSongMemoryBudget).
class SongTooLargeError : public SongImageError {
  public:
    using SongImageError::SongImageError;
};

// Subtracts one, modulo 256, from every byte: stored form to decoded form.
void unshift_image(std::span<uint8_t> image);

// Parses a decoded image into a song that owns the image. Every read is bounds-checked and
// every rule of the format is checked (master first, types, input counts and indices, no
// cycles, at most 8 sequence tracks per machine, rows in every pattern, tempos above 0,
// sparse indices, pattern numbers of events) and the song's memory budget. Throws
// SongImageError (SongTooLargeError for the budget) naming the problem and where it lies. The
// song's machines are not created yet (see create_machines).
std::unique_ptr<Song> parse_song(std::vector<uint8_t> decoded);

// Copies a stored image, decodes it and parses it.
std::unique_ptr<Song> decode_song(std::span<const uint8_t> stored);

}  // namespace halvenmoor
