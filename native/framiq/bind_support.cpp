/*
 * Wraps the host's len() and two-value unpacking, so a host error reaches C++ as an exception.
 */
#include "framiq/bindings.hpp"

#include "common/unpack.hpp"

namespace framiq {

std::int64_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

std::pair<py::object, py::object> unpack_pair(py::handle obj) {
    auto [first, second] = vx::unpack<2>(obj);
    return {first, second};
}

}  // namespace framiq
