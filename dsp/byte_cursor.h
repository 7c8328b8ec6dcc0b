#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace halvenmoor {

// Reads little-endian fields from a machine's init data front to back and never reads past
// its end: a field that would run past the end reads its missing bytes as 0, moves the
// cursor to the end and sets overrun(). Init data carries no alignment, so every field is
// assembled byte by byte.
class ByteCursor {
  public:
    ByteCursor() = default;
    explicit ByteCursor(std::span<const uint8_t> data) : data_(data) {}

    uint8_t u8() {
        uint8_t b[1];
        take(b, 1);
        return b[0];
    }
    int8_t i8() { return static_cast<int8_t>(u8()); }
    uint16_t u16() {
        uint8_t b[2];
        take(b, 2);
        return static_cast<uint16_t>(b[0] | (b[1] << 8));
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    double f64() {
        uint8_t b[8];
        take(b, 8);
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // The next n bytes, or as many as are left (setting overrun() when fewer).
    std::span<const uint8_t> bytes(size_t n) {
        const size_t k = n <= remaining() ? n : remaining();
        std::span<const uint8_t> s = data_.subspan(pos_, k);
        pos_ += k;
        if (k < n) overrun_ = true;
        return s;
    }
    void skip(size_t n) { bytes(n); }

    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    // True once any read wanted more bytes than were left.
    bool overrun() const { return overrun_; }

  private:
    void take(uint8_t* out, size_t n) {
        std::memset(out, 0, n);
        const std::span<const uint8_t> s = bytes(n);
        if (!s.empty()) std::memcpy(out, s.data(), s.size());
    }

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

// Appends fields in the same little-endian form, for writing init data.
inline void append_u8(std::vector<uint8_t>& out, uint8_t v) {
    out.push_back(v);
}
inline void append_i8(std::vector<uint8_t>& out, int8_t v) {
    out.push_back(static_cast<uint8_t>(v));
}
inline void append_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void append_i16(std::vector<uint8_t>& out, int16_t v) {
    append_u16(out, static_cast<uint16_t>(v));
}
inline void append_f64(std::vector<uint8_t>& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace halvenmoor
