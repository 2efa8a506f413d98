#include "runtime/frame_split.hpp"

#include <algorithm>
#include <stdexcept>

namespace runtime {

WholeFrames whole_frames(std::int64_t samples, std::int64_t sample_rate, FrameRate fps) {
    if (sample_rate <= 0 || fps.num <= 0 || fps.den <= 0)
        throw std::domain_error("sample rate and frame rate must be positive");
    // 128-bit products: a long utterance times a decimal frame rate's numerator can
    // pass 64 bits.
    using wide = __int128;
    const wide per_second = static_cast<wide>(fps.den) * sample_rate;
    const wide frames = static_cast<wide>(std::max<std::int64_t>(samples, 0)) * fps.num / per_second;
    const wide kept = frames * per_second / fps.num;
    return {static_cast<std::int64_t>(frames), static_cast<std::int64_t>(kept)};
}

SampleRange frame_samples(std::int64_t samples, std::int64_t n, std::int64_t i) {
    const std::int64_t share = samples / std::max<std::int64_t>(1, n);
    const std::int64_t begin = i * share;
    const std::int64_t end = i == n - 1 ? samples : begin + share;
    return {begin, end};
}

}  // namespace runtime
