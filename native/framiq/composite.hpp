// The pixel work of one blended frame in a single stretch without the GIL: read the
// recorded frame, bring it to the face data's size, decode the face mask, blend the lip
// frame under it and scale the result up to the recorded video's size. Pure C++; the
// binding decides beforehand that every step will take its ordinary course.
#pragma once

#include "_imaging/image.hpp"
#include "common/frame_source.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace framiq {

struct FreeBuffer {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using Pixels = std::unique_ptr<std::uint8_t[], FreeBuffer>;

// A packed BGR image in a malloc'd buffer (handed to NumPy without a copy).
struct OwnedImage {
    Pixels data;
    int width = 0;
    int height = 0;
    imaging::MutableImageView view() const {
        return {data.get(), height, width, static_cast<std::ptrdiff_t>(width) * 3};
    }
};

struct CompositeJob {
    // The recorded frame: read from `source` at `index`, or given in `frame`.
    vx::NativeFrameSource* source = nullptr;
    std::int64_t index = 0;
    OwnedImage frame;
    // Size the recorded frame is brought to first; 0: as it comes.
    int face_data_w = 0;
    int face_data_h = 0;
    // The face box and the lip frame.
    std::int64_t x1 = 0;
    std::int64_t y1 = 0;
    int face_w = 0;
    int face_h = 0;
    imaging::ImageView lip;
    // The mask: decoded from `mask_jpeg` into `mask_out` when that is set, else `mask`.
    const std::uint8_t* mask_jpeg = nullptr;
    std::size_t mask_jpeg_size = 0;
    imaging::MutableImageView mask_out;
    imaging::ImageView mask;
    bool mask_decoded = false;  // set once mask_out holds the decoded mask
    // The recorded video's size; a smaller result is scaled up to it. 0: never.
    int native_w = 0;
    int native_h = 0;
    // The width the caller shows frames at (the height follows); 0: as they come.
    std::int64_t output_w = 0;
};

// Runs the job without the GIL; returns the blended frame. Only the result is new
// memory: the images between the steps live in buffers that each thread keeps.
// Throws what the steps throw.
OwnedImage composite(CompositeJob& job);

}  // namespace framiq
