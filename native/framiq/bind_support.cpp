#include "framiq/bindings.hpp"

#include "common/globals.hpp"
#include "common/unpack.hpp"

#include <pybind11/numpy.h>

namespace framiq {

namespace {
vx::ModuleGlobals globals;
}

void set_module(py::module_ m) { globals.bind(m); }

py::object global(const char* name) { return globals.get(name); }

std::int64_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

std::pair<py::object, py::object> unpack_pair(py::handle obj) {
    auto [first, second] = vx::unpack<2>(obj);
    return {first, second};
}

std::pair<std::int64_t, std::int64_t> image_size(py::handle image) {
    if (py::isinstance<py::array>(image)) {
        auto array = py::reinterpret_borrow<py::array>(image);
        if (array.ndim() >= 2) return {array.shape(1), array.shape(0)};
    }
    py::object shape = image.attr("shape");
    return {py::cast<std::int64_t>(shape[py::int_(1)]), py::cast<std::int64_t>(shape[py::int_(0)])};
}

}  // namespace framiq
