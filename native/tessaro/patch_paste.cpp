/*
 * Checks that a crop box is ordered and non-negative, cuts it to an image's right and bottom
 * edges, and copies patch rows row by row into a destination buffer at the box's position.
 */
#include "tessaro/patch_paste.hpp"

#include <algorithm>
#include <cstring>

namespace tessaro {

bool box_is_valid(const CropBox& box) {
    return box.x1 >= 0 && box.y1 >= 0 && box.x1 <= box.x2 && box.y1 <= box.y2;
}

Region clip_box(const CropBox& box, std::int64_t width, std::int64_t height) {
    Region r;
    // Example: a box spanning columns 10..50 on a 40-wide image gives x 10 and width 30. A box
    // starting past the edge gives width 0.
    r.x = std::min(box.x1, width);
    r.y = std::min(box.y1, height);
    r.width = std::min(box.x2, width) - r.x;
    r.height = std::min(box.y2, height) - r.y;
    return r;
}

void paste_region(std::uint8_t* dst, std::int64_t dst_stride, const std::uint8_t* src,
                  std::int64_t src_stride, const Region& region, std::int64_t channels) {
    const std::size_t row_bytes = static_cast<std::size_t>(region.width * channels);
    // A zero width returns early. A zero height copies nothing through the loop.
    if (row_bytes == 0) return;
    std::uint8_t* out = dst + region.y * dst_stride + region.x * channels;
    for (std::int64_t row = 0; row < region.height; ++row) {
        std::memcpy(out + row * dst_stride, src + row * src_stride, row_bytes);
    }
}

}  // namespace tessaro
