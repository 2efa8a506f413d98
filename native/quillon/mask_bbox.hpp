// Union box of a video's face masks: the running extent of every set pixel (any
// channel above 0), widened by a margin and clamped to the frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillon {

class MaskUnion {
public:
    // The running minimum starts at the frame size, the maximum at 0.
    MaskUnion(std::int64_t frame_w, std::int64_t frame_h)
        : frame_w_(frame_w), frame_h_(frame_h), min_x_(frame_w), min_y_(frame_h) {}

    // Adds one decoded mask of rows x cols pixels, `channels` uint8 samples each;
    // strides are in bytes. A mask without a set pixel changes nothing.
    void add(const std::uint8_t* data, std::int64_t rows, std::int64_t cols,
             std::int64_t channels, std::int64_t row_stride, std::int64_t col_stride,
             std::int64_t channel_stride);

    // (x1, y1, x2, y2), half-open. std::runtime_error "No non-zero mask pixels found"
    // when no mask held a set pixel or the clamped box covers nothing.
    std::array<std::int64_t, 4> box(std::int64_t padding) const;

private:
    std::int64_t frame_w_, frame_h_;
    std::int64_t min_x_, min_y_;
    std::int64_t max_x_ = 0, max_y_ = 0;
};

}  // namespace quillon
