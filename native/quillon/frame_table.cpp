/*
 * Builds the sorted timestamps and keyframe positions once, at construction. Every lookup
 * afterwards is a binary search over those two ascending vectors.
 */
#include "quillon/frame_table.hpp"

#include <algorithm>

namespace quillon {

FrameTable::FrameTable(std::vector<FrameStamp> stamps, bool complete) {
    // Sorting first makes each recorded keyframe position a position in presentation order.
    std::sort(stamps.begin(), stamps.end(),
              [](const FrameStamp& a, const FrameStamp& b) { return a.pts < b.pts; });
    pts_.reserve(stamps.size());
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        pts_.push_back(stamps[i].pts);
        if (stamps[i].keyframe) keyframes_.push_back(static_cast<std::int64_t>(i));
    }
    // Equal neighbours after sorting mean a shared timestamp, so pts 0, 1, 1 makes the table
    // unusable.
    usable_ = complete && std::adjacent_find(pts_.begin(), pts_.end()) == pts_.end();
}

std::int64_t FrameTable::index_of(std::int64_t pts) const {
    auto it = std::lower_bound(pts_.begin(), pts_.end(), pts);
    if (it == pts_.end() || *it != pts) return -1;
    return it - pts_.begin();
}

std::int64_t FrameTable::keyframe_at_or_before(std::int64_t index) const {
    // With keyframes {0, 30}, index 29 gives 0, index 45 gives 30, and an empty keyframe list
    // gives -1.
    auto it = std::upper_bound(keyframes_.begin(), keyframes_.end(), index);
    return it == keyframes_.begin() ? -1 : *(it - 1);
}

}  // namespace quillon
