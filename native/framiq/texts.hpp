// The store's error texts, built in one place so the core and the bindings agree.
#pragma once

#include <cstdint>
#include <string>

namespace framiq {

// Arguments come paired by dimension (mask width, face width, mask height, face height), and both
// comparisons are always printed, whichever one failed: mask 100x80 against face 96x80 gives "100
// != 96 or 80 != 80".
inline std::string mask_size_mismatch(std::int64_t mask_w, std::int64_t face_w, std::int64_t mask_h,
                                      std::int64_t face_h) {
    return "Mask size does not match face region size: " + std::to_string(mask_w) + " != " +
           std::to_string(face_w) + " or " + std::to_string(mask_h) + " != " +
           std::to_string(face_h);
}

// The frame count comes first and the box count second, e.g. (250, 248) reads "Video contains 250
// frames, but video data contains 248 face coordinates".
inline std::string frame_count_mismatch(std::int64_t frames, std::int64_t boxes) {
    return "Video contains " + std::to_string(frames) + " frames, but video data contains " +
           std::to_string(boxes) + " face coordinates";
}

// The index is printed exactly as given, so a negative index shows with its sign.
inline std::string stored_frame_out_of_range(std::int64_t index) {
    return "Frame index out of range: " + std::to_string(index);
}

// The range is half-open, so cluster 5 of 5 clusters reads "Cluster index 5 out of range [0, 5)".
inline std::string cluster_out_of_range(std::int64_t cluster, std::int64_t clusters) {
    return "Cluster index " + std::to_string(cluster) + " out of range [0, " +
           std::to_string(clusters) + ")";
}

}  // namespace framiq
