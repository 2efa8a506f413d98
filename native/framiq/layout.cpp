/*
 * Computes flat lip-frame indices in checked 64-bit arithmetic, throwing std::overflow_error
 * through too_large, and reads a layout from substrings of a path.
 */
#include "framiq/layout.hpp"

#include <stdexcept>

namespace framiq {

namespace {
[[noreturn]] void too_large() { throw std::overflow_error("lip-frame index too large"); }
}  // namespace

LipLayout detect_layout(std::string_view path) {
    if (path.empty()) return LipLayout::none;
    // "feature-first" is tested first, so it wins when a path holds both.
    if (path.find("feature-first") != std::string_view::npos) return LipLayout::feature_first;
    if (path.find("time-first") != std::string_view::npos) return LipLayout::time_first;
    return LipLayout::unknown;
}

std::int64_t frame_major_index(std::int64_t frame, std::int64_t cluster, std::int64_t clusters) {
    std::int64_t product = 0;
    std::int64_t index = 0;
    if (__builtin_mul_overflow(frame, clusters, &product)) too_large();
    if (__builtin_add_overflow(product, cluster, &index)) too_large();
    return index;
}

std::int64_t cluster_major_index(std::int64_t frame, std::int64_t cluster, std::int64_t clusters,
                                 std::int64_t sequence_length) {
    if (clusters == 0) throw std::invalid_argument("cluster count is 0");
    std::int64_t product = 0;
    if (__builtin_mul_overflow(cluster, sequence_length, &product)) too_large();
    // INT64_MIN / -1 is the one quotient that overflows, so a divisor of -1 negates instead.
    if (clusters == -1) {  // the one quotient that can overflow
        if (product == INT64_MIN) too_large();
        product = -product;
    } else {
        std::int64_t quotient = product / clusters;
        // C++ truncates toward zero; the layout's arithmetic floors.
        if ((product % clusters != 0) && ((product < 0) != (clusters < 0))) --quotient;
        product = quotient;
    }
    std::int64_t index = 0;
    if (__builtin_add_overflow(product, frame, &index)) too_large();
    return index;
}

}  // namespace framiq
