#include "runtime/frame_split.hpp"

#include <algorithm>
#include <stdexcept>

namespace runtime {

WholeFrames whole_frames(std::int64_t samples, SamplesPerFrame per_frame) {
    if (per_frame.num <= 0 || per_frame.den <= 0)
        throw std::domain_error("samples per video frame must be positive");
    // 128-bit products: a long utterance times the exact form of a float's denominator
    // can pass 64 bits.
    using wide = __int128;
    const wide frames = static_cast<wide>(std::max<std::int64_t>(samples, 0)) * per_frame.den / per_frame.num;
    const wide kept = frames * per_frame.num / per_frame.den;
    return {static_cast<std::int64_t>(frames), static_cast<std::int64_t>(kept)};
}

SampleRange frame_samples(std::int64_t samples, std::int64_t n, std::int64_t i) {
    const std::int64_t share = samples / std::max<std::int64_t>(1, n);
    const std::int64_t begin = i * share;
    const std::int64_t end = i == n - 1 ? samples : begin + share;
    return {begin, end};
}

}  // namespace runtime
