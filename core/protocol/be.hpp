/*
 * Serialises unsigned integers most significant byte first, as arrays, as new byte vectors or by
 * appending in place, and reads them back from a view at an offset. Signed 16-bit values pass
 * through their unsigned bit pattern in both directions, so -1 is written FF FF and read back as
 * -1. Short input aborts the process rather than throwing.
 */
#pragma once
// Big-endian helpers shared by every binary layout of the protocol. Readers trap past the end:
// callers check lengths first.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "core/support/bytes.hpp"

namespace vazodizovo::BE {

// Keeps only the low N bytes of v and drops any higher bits; write<2>(0x1234) gives {0x12, 0x34}.
template <std::size_t N>
inline std::array<std::uint8_t, N> write(std::uint64_t v) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return out;
}

inline Bytes u16(std::uint16_t v) {
    auto a = write<2>(v);
    return {a.begin(), a.end()};
}
inline Bytes u32(std::uint32_t v) {
    auto a = write<4>(v);
    return {a.begin(), a.end()};
}
inline Bytes u64(std::uint64_t v) {
    auto a = write<8>(v);
    return {a.begin(), a.end()};
}
inline Bytes i16(std::int16_t v) {
    return u16(static_cast<std::uint16_t>(v));
}

// Appends without a temporary: the hot paths (sealing, video) use these.
inline void append16(Bytes& out, std::uint16_t v) {
    auto a = write<2>(v);
    out.insert(out.end(), a.begin(), a.end());
}
inline void append32(Bytes& out, std::uint32_t v) {
    auto a = write<4>(v);
    out.insert(out.end(), a.begin(), a.end());
}
inline void append64(Bytes& out, std::uint64_t v) {
    auto a = write<8>(v);
    out.insert(out.end(), a.begin(), a.end());
}

// The bound is written as size minus offset, so offset + width is never computed and cannot
// overflow. A width of 0 at an offset equal to size passes and returns 0.
inline std::uint64_t read(ByteView b, std::size_t offset, std::size_t width) {
    if (offset > b.size() || b.size() - offset < width) {
        std::abort();
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Each byte is shifted in at the bottom, so bytes 01 02 give 0x0102.
        v = (v << 8) | b[offset + i];
    }
    return v;
}

inline std::uint16_t readU16(ByteView b, std::size_t offset) {
    return static_cast<std::uint16_t>(read(b, offset, 2));
}
inline std::uint32_t readU32(ByteView b, std::size_t offset) {
    return static_cast<std::uint32_t>(read(b, offset, 4));
}
inline std::uint64_t readU64(ByteView b, std::size_t offset) {
    return read(b, offset, 8);
}
inline std::int16_t readI16(ByteView b, std::size_t offset) {
    return static_cast<std::int16_t>(readU16(b, offset));
}

}  // namespace vazodizovo::BE
