// The output width rule: a frame is shown at the output width, its height following
// as the host computes round(h * (W / w)): the ratio first, in double precision, then
// half to even.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace vx {

// Throws std::overflow_error when the height does not fit a 64-bit integer and
// std::invalid_argument when it rounds to 0 (a frame must never come out empty).
// `width` must be above 0.
std::int64_t scaled_height(std::int64_t output_width, std::int64_t width, std::int64_t height);

// The (width, height) a frame of width x height is shown at for `output_width`, or
// nothing when it stays as it is (an output width of 0 or below, or the frame's own).
// Throws std::invalid_argument for a frame of width 0, and what scaled_height throws.
std::optional<std::pair<std::int64_t, std::int64_t>> output_extent(std::int64_t output_width,
                                                                   std::int64_t width,
                                                                   std::int64_t height);

}  // namespace vx
