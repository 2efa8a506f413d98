// Whole video frames in a run of audio samples, and each frame's share of them.
// Counted in integers: a float samples-per-frame (533.33 at 16 kHz and 30 fps) made a
// full second come out one frame short and dropped that frame's audio.
#pragma once

#include <cstdint>

namespace runtime {

// Samples per video frame as an exact fraction (16 kHz at 30 fps is 1600/3).
struct SamplesPerFrame {
    std::int64_t num;
    std::int64_t den;
};

struct WholeFrames {
    std::int64_t frames;   // whole frames the samples fill
    std::int64_t samples;  // samples those frames span; the rest is dropped
};

// Throws std::domain_error for a samples-per-frame that is not positive.
WholeFrames whole_frames(std::int64_t samples, SamplesPerFrame per_frame);

struct SampleRange {
    std::int64_t begin;
    std::int64_t end;
};

// Samples of frame i of n over `samples` samples: equal shares of samples / n, the last
// frame also taking the remainder. n of 0 counts as 1.
SampleRange frame_samples(std::int64_t samples, std::int64_t n, std::int64_t i);

}  // namespace runtime
