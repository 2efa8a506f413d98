// JPEG decoding and encoding over libjpeg-turbo, straight to and from packed BGR.
// Each thread keeps its own decoder and encoder handle, so concurrent calls share nothing.
#pragma once

#include "image.hpp"

#include <cstddef>
#include <cstdint>

namespace imaging {

struct JpegSize {
    int width = 0;
    int height = 0;
};

// Reads the image size from the JPEG headers. Throws std::invalid_argument with the
// decoder's message when the data is not a JPEG it can decode.
JpegSize jpeg_size(const std::uint8_t* data, std::size_t size);

// Decodes into `dst`, whose size must be jpeg_size(). Any grayscale or colour JPEG comes
// out as 3 channels. Corrupt or truncated data is an error (std::invalid_argument), not
// a partly grey image.
void jpeg_decode_bgr(const std::uint8_t* data, std::size_t size, MutableImageView dst);

// Largest JPEG that jpeg_encode_bgr can produce for an image of this size.
std::size_t jpeg_encode_bound(int width, int height);

// Encodes `src` (quality 1-100, 4:2:0 chroma) into `out`; returns the JPEG's length.
std::size_t jpeg_encode_bgr(ImageView src, int quality, std::uint8_t* out, std::size_t capacity);

}  // namespace imaging
