// Lip-frame layouts: which order a lip-frame sequence holds its (frame, cluster)
// images in, and the flat index of one pair under each order. Pure C++.
#pragma once

#include <cstdint>
#include <string_view>

namespace framiq {

enum class LipLayout { none, feature_first, time_first, unknown };

// The layout a lip-data path names: the empty path names none; "feature-first"
// anywhere in the path wins over "time-first"; anything else is unknown.
// Works on the path's bytes in any ASCII-compatible encoding.
LipLayout detect_layout(std::string_view path);

// Frame-major: frame * clusters + cluster. std::overflow_error when the index
// leaves 64 bits.
std::int64_t frame_major_index(std::int64_t frame, std::int64_t cluster, std::int64_t clusters);

// Cluster-major: (cluster * sequence_length) // clusters + frame, the division
// rounding toward negative infinity. clusters must not be 0 (the caller raises the
// host's division error); std::overflow_error when the index leaves 64 bits.
std::int64_t cluster_major_index(std::int64_t frame, std::int64_t cluster, std::int64_t clusters,
                                 std::int64_t sequence_length);

}  // namespace framiq
