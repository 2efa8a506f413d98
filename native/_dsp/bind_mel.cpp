// MelSpectrogram: one sample rate's mel plan, made once by velatrix.audio, computing
// spectrograms and per-frame chunks with the GIL released.
#include "arrays.hpp"
#include "bindings.hpp"
#include "mel.hpp"
#include "common/nogil.hpp"

#include <pybind11/stl.h>

#include <vector>

namespace dsp {
namespace {
namespace py = pybind11;

// Copies the elements, so the plan owns its data apart from the NumPy arrays passed in.
template <typename T>
std::vector<T> values(const Array<T>& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

// forcecast converts other dtypes, such as float64 or int, to a C-contiguous float32 array.
// Anything not one-dimensional is rejected.
Array<float> samples_of(const py::object& obj) {
    Array<float> a = array_of<float>(obj);
    if (a.ndim() != 1) throw std::invalid_argument("samples must be one-dimensional");
    return a;
}

// The plan is validated here, so an inconsistent plan fails at construction with invalid_argument
// instead of during a later call.
MelPlan make_plan(int n_fft, int hop, const Array<float>& window, const Array<std::int64_t>& bins,
                  const Array<float>& weights, const Array<std::int64_t>& starts) {
    MelPlan plan{n_fft, hop, values(window), values(bins), values(weights), values(starts)};
    check_plan(plan);
    return plan;
}

py::array_t<float> log_mel_py(const MelPlan& plan, const py::object& samples) {
    Array<float> x = samples_of(samples);
    const auto n = static_cast<std::size_t>(x.size());
    // The (columns, mels) output is allocated while the GIL is held. Only log_mel's arithmetic
    // runs without it.
    const std::size_t cols = mel_columns(plan, n);
    py::array_t<float> out({cols, plan.starts.size()});
    float* dst = out.mutable_data();
    {
        vx::NoGil release;
        log_mel(plan, x.data(), n, dst);
    }
    return out;
}

py::array_t<float> chunks_py(const MelPlan& plan, const py::object& samples, const Array<std::int64_t>& starts) {
    Array<float> x = samples_of(samples);
    std::vector<std::int64_t> first = values(starts);
    // Shape is (len(starts), mels, kMelStep). The starts are copied to a vector before the GIL may
    // be released.
    py::array_t<float> out({first.size(), plan.starts.size(), static_cast<std::size_t>(kMelStep)});
    float* dst = out.mutable_data();
    {
        // One video frame's chunks take tens of microseconds: not worth a hand-off.
        vx::ReleaseForBytes release(static_cast<std::size_t>(x.size()) * sizeof(float));
        // mel_chunks clamps each start into the spectrogram and pads short input with silence, so
        // any start values are accepted.
        mel_chunks(plan, x.data(), static_cast<std::size_t>(x.size()), first, dst);
    }
    return out;
}

}  // namespace

// min_chunk_samples is a read-only property computed from the plan on each access.
void register_mel(py::module_& m) {
    py::class_<MelPlan>(m, "MelSpectrogram")
        .def(py::init(&make_plan), py::arg("n_fft"), py::arg("hop"), py::arg("window"), py::arg("bins"),
             py::arg("weights"), py::arg("starts"))
        .def("log_mel", &log_mel_py, py::arg("samples"),
             "(columns, mels) float32 normalised log-mel spectrogram of float32 samples.")
        .def("chunks", &chunks_py, py::arg("samples"), py::arg("starts"),
             "(len(starts), mels, 16) float32: the chunk starting at each column, kept within the spectrogram.")
        .def_property_readonly("min_chunk_samples", &min_chunk_samples);
}

}  // namespace dsp
