/*
 * Writes and checks the 12-byte header of stored frames, and wraps LZ4 block compression around
 * packed BGR pixels. Encoding takes its buffer size from lz4_frame_bound, then lz4_frame_encode
 * writes the header and the block. Decoding must call read_frame_header first. lz4_frame_decode
 * relies on that call for the header's presence, for the output shape and for the payload fitting
 * LZ4's int lengths.
 */
#include "frame_codec.hpp"

#include <lz4.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace imaging {
namespace {

// LZ4 turns one byte of input into at most 255 bytes of output (a long match run).
constexpr std::size_t kLz4MaxRatio = 255;

void put_u32(std::uint8_t* p, std::uint32_t v) {
    // Little-endian on every host: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

// Builds error messages such as "not a raw frame: bad header".
const char* kind_name(FrameKind kind) { return kind == FrameKind::raw ? "a raw" : "an LZ4"; }

}  // namespace

void write_frame_header(std::uint8_t* out, FrameKind kind, int height, int width) {
    out[0] = 'V';
    out[1] = 'X';
    out[2] = 'F';
    out[3] = static_cast<std::uint8_t>(kind);
    // Height and width are stored as unsigned. read_frame_header accepts only values from 1 to
    // INT_MAX.
    put_u32(out + 4, static_cast<std::uint32_t>(height));
    put_u32(out + 8, static_cast<std::uint32_t>(width));
}

FrameShape read_frame_header(const std::uint8_t* data, std::size_t size, FrameKind kind) {
    const std::string what = std::string("not ") + kind_name(kind) + " frame: ";
    // The length test comes first, so memcmp and the size reads never go past a short buffer.
    if (size < kFrameHeaderSize || std::memcmp(data, "VXF", 3) != 0 ||
        data[3] != static_cast<std::uint8_t>(kind))
        throw std::invalid_argument(what + "bad header");
    std::uint32_t height = get_u32(data + 4), width = get_u32(data + 8);
    // Zero sizes and values above INT_MAX are refused, because FrameShape and the views hold int.
    if (height == 0 || width == 0 || height > INT_MAX || width > INT_MAX)
        throw std::invalid_argument(what + "bad image size " + std::to_string(width) + "x" +
                                    std::to_string(height));
    FrameShape shape{static_cast<int>(height), static_cast<int>(width)};
    // Both factors are below 2^31, so the product of three fits in 64 bits.
    std::uint64_t pixels = static_cast<std::uint64_t>(height) * width * 3;
    // This cannot wrap, since `size` was checked to be at least the header size.
    std::size_t payload = size - kFrameHeaderSize;
    // A raw payload must be exact: a 2 x 4 image needs 24 bytes. An LZ4 payload must be non-empty,
    // fit LZ4's int lengths, and expand at most 255 to 1. For example, 100 payload bytes allow at
    // most 25500 pixel bytes.
    bool fits = kind == FrameKind::raw
                    ? pixels == payload
                    : payload > 0 && pixels <= LZ4_MAX_INPUT_SIZE && payload <= INT_MAX &&
                          pixels <= static_cast<std::uint64_t>(payload) * kLz4MaxRatio;
    if (!fits)
        throw std::invalid_argument(what + std::to_string(payload) + " bytes of data cannot hold a " +
                                    std::to_string(width) + "x" + std::to_string(height) + " image");
    return shape;
}

std::size_t lz4_frame_bound(int height, int width) {
    std::uint64_t pixels = static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(width) * 3;
    // LZ4 measures its input as an int and gives no bound above LZ4_MAX_INPUT_SIZE.
    if (pixels > LZ4_MAX_INPUT_SIZE) throw std::overflow_error("image too large for LZ4");
    return kFrameHeaderSize + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(pixels)));
}

std::size_t lz4_frame_encode(ImageView src, std::uint8_t* out, std::size_t capacity) {
    std::size_t pixels = src.row_bytes() * static_cast<std::size_t>(src.height);
    // LZ4 compresses one contiguous block, so the source must be packed. The buffer must hold the
    // worst case so compression cannot run out of room.
    if (capacity < lz4_frame_bound(src.height, src.width) ||
        src.stride != static_cast<std::ptrdiff_t>(src.row_bytes()))
        throw std::logic_error("lz4_frame_encode: bad buffer");
    write_frame_header(out, FrameKind::lz4, src.height, src.width);
    std::size_t room = capacity - kFrameHeaderSize;
    int written = LZ4_compress_default(reinterpret_cast<const char*>(src.data),
                                       reinterpret_cast<char*>(out + kFrameHeaderSize),
                                       static_cast<int>(pixels),
                                       room > INT_MAX ? INT_MAX : static_cast<int>(room));
    // LZ4_compress_default returns 0 when it fails.
    if (written <= 0) throw std::runtime_error("LZ4 compression failed");
    return kFrameHeaderSize + static_cast<std::size_t>(written);
}

void lz4_frame_decode(const std::uint8_t* data, std::size_t size, MutableImageView dst) {
    std::size_t expected = dst.row_bytes() * static_cast<std::size_t>(dst.height);
    // read_frame_header bounded both lengths, so these int casts keep their values.
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(data + kFrameHeaderSize),
                                  reinterpret_cast<char*>(dst.data),
                                  static_cast<int>(size - kFrameHeaderSize),
                                  static_cast<int>(expected));
    // LZ4_decompress_safe never writes past `expected`. Fewer bytes than that means the block was
    // truncated.
    if (got < 0 || static_cast<std::size_t>(got) != expected)
        throw std::invalid_argument("not an LZ4 frame: corrupt or truncated data");
}

}  // namespace imaging
