/*
 * Gives an image's width and height, from a NumPy array's own dimensions or else from its `shape`
 * attribute.
 */
#include "common/image_size.hpp"

#include "common/args.hpp"

#include <pybind11/numpy.h>

namespace vx {

std::pair<std::int64_t, std::int64_t> image_size(py::handle image) {
    if (py::isinstance<py::array>(image)) {
        auto array = py::reinterpret_borrow<py::array>(image);
        // A one-dimensional array falls through to `shape`, whose missing second entry raises.
        if (array.ndim() >= 2) return {array.shape(1), array.shape(0)};
    }
    py::object shape = image.attr("shape");
    return {arg_int(shape[py::int_(1)], "shape", "width"), arg_int(shape[py::int_(0)], "shape", "height")};
}

}  // namespace vx
