// How large a decoded still image its compressed bytes can justify. Image codecs can
// describe a huge flat image in a few bytes; model bytes are untrusted, so a decoder
// refuses an image its data could not plausibly hold before allocating it.
#pragma once

#include <cstdint>

namespace vx {

// Decoded bytes per compressed byte, far above what photographs, masks and lip images
// reach; any image of up to 64 MiB decoded (a 22-megapixel BGR frame) passes regardless.
constexpr double kMaxImageRatio = 1024.0;
constexpr double kImageSlackBytes = double(std::uint64_t(64) << 20);

inline bool image_size_justified(std::uint64_t width, std::uint64_t height,
                                 std::uint64_t channels, std::uint64_t compressed_bytes) {
    return double(width) * double(height) * double(channels) <=
           double(compressed_bytes) * kMaxImageRatio + kImageSlackBytes;
}

}  // namespace vx
