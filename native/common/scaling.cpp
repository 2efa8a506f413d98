/*
 * Computes the extent a frame is shown at for an output width: the height is scaled by the width
 * ratio in double precision and rounded half to even, and a height that overflows or rounds to
 * zero is refused.
 */
#include "common/scaling.hpp"

#include <cfenv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vx {

std::int64_t scaled_height(std::int64_t output_width, std::int64_t width, std::int64_t height) {
    // The ratio is taken before multiplying, as the host's h * (W / w) does. For example, W=640,
    // w=1280 and h=721 give 721 * 0.5 = 360.5, which rounds to the even 360.
    double scale = static_cast<double>(output_width) / static_cast<double>(width);
    // nearbyint rounds half to even in the default rounding mode, as the host's round.
    double rounded = std::nearbyint(static_cast<double>(height) * scale);
    // 2^63 is the first double past the 64-bit range.
    if (!(rounded < 9223372036854775808.0) || !(rounded >= -9223372036854775808.0)) {
        throw std::overflow_error("Output width " + std::to_string(output_width) +
                                  " scales a frame of height " + std::to_string(height) +
                                  " past the largest integer");
    }
    auto result = static_cast<std::int64_t>(rounded);
    if (result <= 0) {
        throw std::invalid_argument("Output width " + std::to_string(output_width) +
                                    " scales a frame of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " to a height of 0");
    }
    return result;
}

std::optional<std::pair<std::int64_t, std::int64_t>> output_extent(std::int64_t output_width,
                                                                   std::int64_t width,
                                                                   std::int64_t height) {
    // An output width of 0 or below, or one equal to the frame's width, returns nothing before the
    // width is tested, so a width-0 frame with output width 0 raises nothing.
    if (output_width <= 0 || width == output_width) return std::nullopt;
    if (width <= 0) throw std::invalid_argument("Cannot scale a frame of width 0");
    return std::make_pair(output_width, scaled_height(output_width, width, height));
}

}  // namespace vx
