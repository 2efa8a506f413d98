// Still-image decoding of one blob through OpenCV (WebP in practice): always a
// 3-channel 8-bit BGR image, whatever the stored format.
#pragma once

#include "tessaro/blob_archive.hpp"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>

namespace tessaro {

// Decodes `size` bytes; an empty or undecodable blob is runtime_error
// "Failed to decode blob at index <label>". The result is continuous CV_8UC3.
cv::Mat decode_still(const std::uint8_t* data, std::size_t size, std::int64_t label);

// Reads blob i (0 <= i < count) of `archive` and decodes it as above.
cv::Mat read_still(const BlobArchive& archive, std::size_t i, std::int64_t label);

}  // namespace tessaro
