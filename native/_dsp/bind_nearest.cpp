// nearest(centres, queries): the search behind velatrix.engine.knn, GIL released.
#include "bindings.hpp"
#include "nearest.hpp"

#include <pybind11/numpy.h>

#include <stdexcept>

namespace dsp {
namespace {
namespace py = pybind11;

using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::array_t<std::int64_t> nearest_py(const Matrix& centres, const Matrix& queries) {
    if (centres.ndim() != 2 || queries.ndim() != 2 || centres.shape(1) != queries.shape(1))
        throw std::invalid_argument("nearest() needs (k, dim) centres and (n, dim) queries");
    if (centres.shape(0) == 0) throw std::invalid_argument("nearest() needs at least one centre");
    const auto n = static_cast<std::size_t>(queries.shape(0));
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
    std::int64_t* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        nearest_centres(centres.data(), static_cast<std::size_t>(centres.shape(0)), queries.data(), n,
                        static_cast<std::size_t>(centres.shape(1)), dst);
    }
    return out;
}

}  // namespace

void register_nearest(py::module_& m) {
    m.def("nearest", &nearest_py, py::arg("centres"), py::arg("queries"),
          "Index of the nearest centre of each query row (squared L2; lowest index on ties).");
}

}  // namespace dsp
