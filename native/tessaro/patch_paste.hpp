// Pasting a mouth patch into a copy of a face-crop base, over one fixed box.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaro {

// Half-open box: columns x1 .. x2-1, rows y1 .. y2-1.
struct CropBox {
    std::int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// A box is usable when 0 <= x1 <= x2 and 0 <= y1 <= y2.
bool box_is_valid(const CropBox& box);

// The box cut at the right and bottom edges of a width x height image.
struct Region {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
};
Region clip_box(const CropBox& box, std::int64_t width, std::int64_t height);

// Copies region.height rows of region.width pixels of `channels` bytes from `src`
// (rows `src_stride` bytes apart) into `dst` at (region.x, region.y) (rows
// `dst_stride` bytes apart). The caller has checked both sizes.
void paste_region(std::uint8_t* dst, std::int64_t dst_stride, const std::uint8_t* src,
                  std::int64_t src_stride, const Region& region, std::int64_t channels);

}  // namespace tessaro
