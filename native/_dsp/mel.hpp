// Normalised log-mel spectrogram of float samples: the numeric core behind
// velatrix.audio's mel chunks. Pure C++ (the FFT is OpenCV's), no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsp {

// Sizes, window and sparse mel filterbank of one sample rate: filter m sums
// spectrum[bins[k]] * weights[k] for k in [starts[m], starts[m + 1]).
struct MelPlan {
    int n_fft = 0;
    int hop = 0;
    std::vector<float> window;            // n_fft values
    std::vector<std::int64_t> bins;       // FFT bins, each below n_fft / 2 + 1
    std::vector<float> weights;           // one per bin entry
    std::vector<std::int64_t> starts;     // one per filter, ascending, into bins
};

constexpr int kMelStep = 16;  // mel columns in one chunk

// Throws std::invalid_argument when the plan's sizes do not fit together.
void check_plan(const MelPlan& plan);

// Columns of the centred spectrogram of n samples (frames every hop, half a window of
// zeros on each side).
std::size_t mel_columns(const MelPlan& plan, std::size_t n);

// Fewest samples whose spectrogram has one chunk's worth of columns.
std::size_t min_chunk_samples(const MelPlan& plan);

// Pre-emphasis, centred frames, |FFT|, mel filterbank, dB, scaled and clipped to
// [-4, 4]. `out` receives mel_columns(plan, n) rows of plan.starts.size() values.
void log_mel(const MelPlan& plan, const float* samples, std::size_t n, float* out);

// The 16-column chunk (mels x 16, column-minor) that starts at each given column,
// moved to lie within the spectrogram. Samples too short for one chunk are extended
// with silence. `out` receives starts.size() chunks.
void mel_chunks(const MelPlan& plan, const float* samples, std::size_t n,
                const std::vector<std::int64_t>& chunk_starts, float* out);

}  // namespace dsp
