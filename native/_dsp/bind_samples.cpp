// int16_to_float32(samples): 16-bit PCM as floats in [-1, 1), for velatrix.audio.
#include "arrays.hpp"
#include "bindings.hpp"

#include "common/nogil.hpp"

#include <cstdint>
#include <vector>

namespace dsp {
namespace {
namespace py = pybind11;

// The input's shape is kept whatever its number of dimensions. Each sample is scaled by 1/32768:
// -32768 becomes -1.0 and 32767 becomes about 0.99997, hence [-1, 1).
py::array_t<float> int16_to_float32(const Array<std::int16_t>& samples) {
    const auto n = static_cast<std::size_t>(samples.size());
    std::vector<py::ssize_t> shape(samples.shape(), samples.shape() + samples.ndim());
    py::array_t<float> out(shape);
    const std::int16_t* from = samples.data();
    float* to = out.mutable_data();
    {
        vx::ReleaseForBytes nogil(n * sizeof(float));
        // The loop touches only raw buffers, never Python objects.
        for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]) * (1.0f / 32768.0f);
    }
    return out;
}

}  // namespace

void register_samples(py::module_& m) {
    m.def("int16_to_float32", &int16_to_float32, py::arg("samples"),
          "float32 samples in [-1, 1): each 16-bit sample times 1/32768, in the input's shape.");
}

}  // namespace dsp
