// The presentation timestamps of every frame of a stream, in presentation order, with
// its keyframes: the position of a decoded frame is looked up by its timestamp, which
// holds at any frame rate (variable, changing, frames held or dropped), unlike a
// position derived from timestamp x average rate.
#pragma once

#include <cstdint>
#include <vector>

namespace quillon {

// One frame the demuxer delivers: its presentation timestamp and whether decoding may
// start there.
struct FrameStamp {
    std::int64_t pts = 0;
    bool keyframe = false;
};

class FrameTable {
public:
    // An empty table that describes nothing.
    FrameTable() = default;
    // `stamps` in any order. `complete`: the demuxer delivered every sample its index
    // lists, each with a timestamp. Timestamps shared by two frames cannot tell the
    // frames apart, so such a table is not usable either.
    FrameTable(std::vector<FrameStamp> stamps, bool complete);

    // True when every frame is described and the lookups below hold.
    bool usable() const { return usable_; }
    std::int64_t size() const { return static_cast<std::int64_t>(pts_.size()); }
    std::int64_t pts(std::int64_t index) const { return pts_[static_cast<std::size_t>(index)]; }
    // Position of the frame with this timestamp, or -1.
    std::int64_t index_of(std::int64_t pts) const;
    // The last keyframe at or before `index` (clamped to the last frame), or -1.
    std::int64_t keyframe_at_or_before(std::int64_t index) const;

private:
    std::vector<std::int64_t> pts_;        // ascending
    std::vector<std::int64_t> keyframes_;  // positions, ascending
    bool usable_ = false;
};

}  // namespace quillon
