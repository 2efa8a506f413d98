// Height of a frame scaled to an output width, as the host computes
// round(h * (W / w)): the ratio first, in double precision, then half to even.
#pragma once

#include <cstdint>

namespace vx {

// Throws std::overflow_error when the height does not fit a 64-bit integer and
// std::invalid_argument when it rounds to 0 (a frame must never come out empty).
// `width` must be above 0.
std::int64_t scaled_height(std::int64_t output_width, std::int64_t width, std::int64_t height);

}  // namespace vx
