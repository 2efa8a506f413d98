// `a, b, ... = obj` done as the host does it, with the host's errors for other lengths
// and for objects that are not iterable.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>

namespace vx {
namespace py = pybind11;

template <std::size_t N>
std::array<py::object, N> unpack(py::handle obj) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(obj.ptr())->tp_name + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::array<py::object, N> values;
    for (std::size_t i = 0; i <= N; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (i < N)
                throw py::value_error("not enough values to unpack (expected " + std::to_string(N) + ", got " +
                                      std::to_string(i) + ")");
            return values;
        }
        py::object value = py::reinterpret_steal<py::object>(item);
        if (i == N) throw py::value_error("too many values to unpack (expected " + std::to_string(N) + ")");
        values[i] = std::move(value);
    }
    return values;
}

}  // namespace vx
