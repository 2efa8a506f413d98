/*
 * Computes normalised log-mel spectrograms of float samples and cuts them into 16-column chunks.
 * check_plan validates a MelPlan once, and mel_columns and min_chunk_samples give the sizes
 * callers must allocate. log_mel pre-emphasises and windows centred frames, then runs OpenCV's
 * row-wise DFT a block of columns at a time. It applies the sparse filterbank and maps decibels
 * onto [-4, 4]. mel_chunks runs log_mel over the whole input and copies out each requested
 * 16-column window transposed to mels x columns.
 */
#include "mel.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dsp {
namespace {

constexpr float kPreemphasis = 0.97f;
constexpr float kMinLevelDb = -100.0f;
constexpr float kRefLevelDb = 20.0f;
// Together these map dB linearly from [-100, 0] onto [-4, 4]: -100 gives -4, 0 gives 4, and values
// beyond are clipped.
constexpr float kMaxAbsValue = 4.0f;
constexpr std::size_t kBlockColumns = 256;  // 1.6 MB of frames at n_fft 800

}  // namespace

void check_plan(const MelPlan& p) {
    if (p.n_fft < 2 || p.hop < 1) throw std::invalid_argument("mel plan needs n_fft >= 2 and hop >= 1");
    if (p.window.size() != static_cast<std::size_t>(p.n_fft))
        throw std::invalid_argument("mel plan window must have n_fft values");
    if (p.bins.size() != p.weights.size())
        throw std::invalid_argument("mel plan bins and weights must have the same length");
    if (p.starts.empty()) throw std::invalid_argument("mel plan needs at least one filter");
    // A real FFT of n_fft samples has n_fft/2 + 1 distinct bins, e.g. 401 for 800, so every bin
    // index must be below that.
    const auto spectrum_bins = static_cast<std::int64_t>(p.n_fft / 2 + 1);
    for (std::int64_t b : p.bins)
        if (b < 0 || b >= spectrum_bins) throw std::invalid_argument("mel plan bin outside the spectrum");
    // Starts must be non-decreasing, non-negative and at most bins.size(). Equal adjacent starts
    // make an empty filter whose zero energy clips to -4.
    std::int64_t previous = 0;
    for (std::int64_t s : p.starts) {
        if (s < previous || s > static_cast<std::int64_t>(p.bins.size()))
            throw std::invalid_argument("mel plan filter starts must ascend within the bins");
        previous = s;
    }
}

std::size_t mel_columns(const MelPlan& p, std::size_t n) {
    // For example, n 16000 with n_fft 800 and hop 200 gives padded 16800, so (16800 - 800) / 200 +
    // 1 = 81 columns.
    const std::size_t padded = n + 2 * static_cast<std::size_t>(p.n_fft / 2);
    const auto n_fft = static_cast<std::size_t>(p.n_fft);
    return padded < n_fft ? 0 : (padded - n_fft) / static_cast<std::size_t>(p.hop) + 1;
}

std::size_t min_chunk_samples(const MelPlan& p) {
    // The smallest n with mel_columns(n) >= kMelStep.
    const std::size_t need = static_cast<std::size_t>(kMelStep - 1) * static_cast<std::size_t>(p.hop) +
                             static_cast<std::size_t>(p.n_fft);
    const std::size_t pad = 2 * static_cast<std::size_t>(p.n_fft / 2);
    // For example, n_fft 800 and hop 200 give need 3800 and pad 800, so 3000 samples give exactly
    // 16 columns. The result is 0 when the padding alone is enough.
    return need > pad ? need - pad : 0;
}

void log_mel(const MelPlan& p, const float* x, std::size_t n, float* out) {
    const std::size_t cols = mel_columns(p, n);
    const int n_fft = p.n_fft;
    const auto half = static_cast<std::int64_t>(n_fft / 2);
    const auto count = static_cast<std::int64_t>(n);
    const std::size_t n_mels = p.starts.size();
    const std::size_t bins = static_cast<std::size_t>(n_fft / 2 + 1);
    std::vector<float> magnitude(bins);
    cv::Mat frames, spectrum;

    // Columns go through the FFT in blocks, so long audio needs no more memory than a
    // block: each column depends only on its own frame.
    for (std::size_t block = 0; block < cols; block += kBlockColumns) {
        const std::size_t rows = std::min(kBlockColumns, cols - block);
        frames.create(static_cast<int>(rows), n_fft, CV_64F);
        for (std::size_t r = 0; r < rows; ++r) {
            double* row = frames.ptr<double>(static_cast<int>(r));
            // Column c's frame starts at c*hop - n_fft/2, so it is centred on sample c*hop.
            // Indices outside [0, n) read as zero and act as the padding.
            const std::int64_t first = static_cast<std::int64_t>(block + r) * p.hop - half;
            for (int j = 0; j < n_fft; ++j) {
                const std::int64_t i = first + j;
                float v = 0.0f;
                // Pre-emphasis y[i] = x[i] - 0.97 x[i-1] is recomputed per frame sample, not
                // stored. Sample 0 has no predecessor and is taken as is.
                if (i >= 0 && i < count) v = i == 0 ? x[0] : x[i] - kPreemphasis * x[i - 1];
                row[j] = static_cast<double>(v * p.window[static_cast<std::size_t>(j)]);
            }
        }
        // Real-input transform, packed: re0, re1, im1, re2, im2, ... (and re(n/2) last
        // when n is even).
        cv::dft(frames, spectrum, cv::DFT_ROWS);
        for (std::size_t r = 0; r < rows; ++r) {
            const double* packed = spectrum.ptr<double>(static_cast<int>(r));
            // The DC term is purely real.
            magnitude[0] = static_cast<float>(std::abs(packed[0]));
            for (std::size_t k = 1; k < bins; ++k) {
                const std::size_t at = 2 * k - 1;
                const double re = packed[at];
                // For even n_fft the bin n_fft/2 is the last packed value and has no imaginary
                // part. For example, with n_fft 800, k 400 gives at = 799, and 800 is out of
                // range, so 0 is used.
                const double im = at + 1 < static_cast<std::size_t>(n_fft) ? packed[at + 1] : 0.0;
                magnitude[k] = static_cast<float>(std::sqrt(re * re + im * im));
            }
            float* mel = out + (block + r) * n_mels;
            for (std::size_t m = 0; m < n_mels; ++m) {
                const auto lo = static_cast<std::size_t>(p.starts[m]);
                // The last filter runs to the end of bins.
                const auto hi = m + 1 < n_mels ? static_cast<std::size_t>(p.starts[m + 1]) : p.bins.size();
                float energy = 0.0f;
                for (std::size_t k = lo; k < hi; ++k)
                    energy += magnitude[static_cast<std::size_t>(p.bins[k])] * p.weights[k];
                // The floor of 1e-5 avoids log10(0). For example, energy 1 gives db -20 and norm 8
                // * 0.8 - 4 = 2.4.
                const float db = 20.0f * std::log10(std::max(energy, 1e-5f)) - kRefLevelDb;
                const float norm = (2.0f * kMaxAbsValue) * ((db - kMinLevelDb) / -kMinLevelDb) - kMaxAbsValue;
                mel[m] = std::clamp(norm, -kMaxAbsValue, kMaxAbsValue);
            }
        }
    }
}

void mel_chunks(const MelPlan& p, const float* x, std::size_t n, const std::vector<std::int64_t>& chunk_starts,
                float* out) {
    const std::size_t min_n = min_chunk_samples(p);
    std::vector<float> extended;
    if (n < min_n) {  // too short for one chunk: extend with silence
        extended.assign(min_n, 0.0f);
        std::copy(x, x + n, extended.begin());
        x = extended.data();
        n = min_n;
    }
    const std::size_t cols = mel_columns(p, n);
    const std::size_t n_mels = p.starts.size();
    std::vector<float> mel(cols * n_mels);
    log_mel(p, x, n, mel.data());
    // This is the last column where a full chunk fits. Because n is at least min_chunk_samples
    // here, cols is at least 16 and it is not negative. For example, 81 columns give 65: start 70
    // becomes 65 and -3 becomes 0.
    const auto last_start = static_cast<std::int64_t>(cols) - kMelStep;
    for (std::int64_t s : chunk_starts) {
        const auto first = static_cast<std::size_t>(std::clamp<std::int64_t>(s, 0, last_start));
        // Output is mel-major: each mel's 16 consecutive columns, transposed from the
        // column-per-row spectrogram.
        for (std::size_t m = 0; m < n_mels; ++m)
            for (std::size_t j = 0; j < static_cast<std::size_t>(kMelStep); ++j)
                *out++ = mel[(first + j) * n_mels + m];
    }
}

}  // namespace dsp
