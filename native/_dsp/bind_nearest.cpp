// nearest(centres, queries): the search behind velatrix.engine.knn.
#include "arrays.hpp"
#include "bindings.hpp"
#include "nearest.hpp"


#include <stdexcept>

namespace dsp {
namespace {
namespace py = pybind11;

template <typename Query>
py::array_t<std::int64_t> nearest_of(const Array<double>& centres, const Array<Query>& queries) {
    if (centres.ndim() != 2 || queries.ndim() != 2 || centres.shape(1) != queries.shape(1))
        throw std::invalid_argument("nearest() needs (k, dim) centres and (n, dim) queries");
    if (centres.shape(0) == 0) throw std::invalid_argument("nearest() needs at least one centre");
    const auto n = static_cast<std::size_t>(queries.shape(0));
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
    // Microseconds of work for a frame's query: it keeps the GIL, which it would
    // otherwise have to win back from every other stream's threads.
    nearest_centres(centres.data(), static_cast<std::size_t>(centres.shape(0)), queries.data(), n,
                    static_cast<std::size_t>(centres.shape(1)), out.mutable_data());
    return out;
}

// float32 queries (the encoder's output) are read as they are, without a converted copy.
py::array_t<std::int64_t> nearest_py(const Array<double>& centres, const py::array& queries) {
    if (queries.dtype().is(py::dtype::of<float>())) return nearest_of(centres, array_of<float>(queries));
    return nearest_of(centres, array_of<double>(queries));
}

}  // namespace

void register_nearest(py::module_& m) {
    m.def("nearest", &nearest_py, py::arg("centres"), py::arg("queries"),
          "Index of the nearest centre of each query row (squared L2; lowest index on ties).");
}

}  // namespace dsp
