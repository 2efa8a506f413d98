// The lossless stored-frame forms: a 12-byte header ("VXF" + kind, then height and width
// as little-endian 32-bit integers) followed by the packed BGR pixels, raw or as one LZ4
// block. Every size in a header is checked against the bytes that follow it before
// anything is allocated.
#pragma once

#include "image.hpp"

#include <cstddef>
#include <cstdint>

namespace imaging {

enum class FrameKind : std::uint8_t { raw = 'R', lz4 = 'L' };

constexpr std::size_t kFrameHeaderSize = 12;

struct FrameShape {
    int height = 0;
    int width = 0;
    std::size_t pixel_bytes() const {
        return static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 3;
    }
};

void write_frame_header(std::uint8_t* out, FrameKind kind, int height, int width);

// The shape stored in `data`; std::invalid_argument when the header is missing, of
// another kind, or disagrees with the payload's length.
FrameShape read_frame_header(const std::uint8_t* data, std::size_t size, FrameKind kind);

// Capacity that lz4_frame_encode needs for an image of this size.
std::size_t lz4_frame_bound(int height, int width);

// Writes header and LZ4 block of a packed image (stride == width * 3) into `out`;
// returns the bytes written.
std::size_t lz4_frame_encode(ImageView src, std::uint8_t* out, std::size_t capacity);

// Decodes the LZ4 payload of a frame whose header read_frame_header accepted into
// `dst` (packed, of that shape); corrupt data is std::invalid_argument.
void lz4_frame_decode(const std::uint8_t* data, std::size_t size, MutableImageView dst);

}  // namespace imaging
