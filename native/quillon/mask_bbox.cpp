/*
 * Collects a bounding box over a series of strided uint8 masks and turns it into a padded,
 * frame-clamped, half-open box. add scans one mask row by row, takes each row's first and last set
 * column, and folds the mask's extent into the running minimum and maximum fields. box then widens
 * that extent by the padding with saturating arithmetic and clamps it to the frame. add may be
 * called any number of times before box, which changes nothing and can be repeated.
 */
#include "quillon/mask_bbox.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace quillon {

namespace {

// Arguments arrive as any 64-bit integers: widen without overflowing.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    // On overflow the true result lies past the bound on b's side, so it is pinned there:
    // INT64_MAX - 1 plus 5 gives INT64_MAX.
    std::int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

void MaskUnion::add(const std::uint8_t* data, std::int64_t rows, std::int64_t cols,
                    std::int64_t channels, std::int64_t row_stride, std::int64_t col_stride,
                    std::int64_t channel_stride) {
    // first_col starts at cols so that any set column lowers it, and -1 marks "nothing found yet"
    // for the others.
    std::int64_t first_row = -1, last_row = -1, first_col = cols, last_col = -1;
    for (std::int64_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = data + y * row_stride;
        std::int64_t lo = -1, hi = -1;
        for (std::int64_t x = 0; x < cols; ++x) {
            const std::uint8_t* px = row + x * col_stride;
            bool set = false;
            // Stops at the first channel above 0. With channels <= 0 no pixel counts as set.
            for (std::int64_t c = 0; c < channels && !set; ++c) set = px[c * channel_stride] > 0;
            if (set) {
                if (lo < 0) lo = x;
                hi = x;
            }
        }
        // Rows without a set pixel are skipped, so the row and column extents come only from rows
        // that hold one.
        if (lo < 0) continue;
        if (first_row < 0) first_row = y;
        last_row = y;
        first_col = std::min(first_col, lo);
        last_col = std::max(last_col, hi);
    }
    if (first_row < 0) return;
    min_x_ = std::min(min_x_, first_col);
    min_y_ = std::min(min_y_, first_row);
    // Adding 1 turns the inclusive last index into an exclusive end: set pixels only in column 4
    // give min_x_ 4 and max_x_ 5.
    max_x_ = std::max(max_x_, last_col + 1);
    max_y_ = std::max(max_y_, last_row + 1);
}

std::array<std::int64_t, 4> MaskUnion::box(std::int64_t padding) const {
    static const char* const kEmpty = "No non-zero mask pixels found";
    if (max_x_ <= min_x_ || max_y_ <= min_y_) throw std::runtime_error(kEmpty);
    // With min_x_ 10, padding 20, max_x_ 90 and a frame 100 wide, x1 is 0 and x2 is 100. A
    // negative padding shrinks the box and can empty it.
    const std::int64_t x1 = std::max<std::int64_t>(0, sat_sub(min_x_, padding));
    const std::int64_t y1 = std::max<std::int64_t>(0, sat_sub(min_y_, padding));
    const std::int64_t x2 = std::min(frame_w_, sat_add(max_x_, padding));
    const std::int64_t y2 = std::min(frame_h_, sat_add(max_y_, padding));
    // A clamped box that is empty or inverted covers no mask pixel: no box is found.
    if (x2 <= x1 || y2 <= y1) throw std::runtime_error(kEmpty);
    return {x1, y1, x2, y2};
}

}  // namespace quillon
