// Resize and face-region blend of packed BGR images (OpenCV for the resampling).
#pragma once

#include "image.hpp"

#include <cstdint>

namespace imaging {

// Resamples `src` into `dst` (both non-empty): area averaging when shrinking in both
// directions, bilinear otherwise.
void resize_bgr(ImageView src, MutableImageView dst);

// Mixes `lip`, brought to face_width x face_height by bilinear resampling, into the
// region of `frame` whose top-left corner is (x1, y1), sample by sample:
//     out = (lip * m + frame * (255 - m)) / 255, rounded to nearest,
// where m is the `mask` sample (face_height x face_width x 3) at the same place. So a
// pixel whose mask has any channel above 0 is inside the mask: that channel takes part
// of the lip; a grey mask weights the three channels alike. The part of the region
// outside `frame` is skipped; `lip` and `mask` are only read. Sizes must have been
// checked by the caller (non-negative box, mask of the box's size, lip non-empty when
// the box is).
void blend_face_region(MutableImageView frame, std::int64_t x1, std::int64_t y1, int face_width,
                       int face_height, ImageView lip, ImageView mask);

}  // namespace imaging
