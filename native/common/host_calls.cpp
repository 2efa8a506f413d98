#include "common/host_calls.hpp"

namespace vx {

bool equals(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

void raise(PyObject* kind, py::handle message) {
    PyErr_SetObject(kind, message.ptr());
    throw py::error_already_set();
}

}  // namespace vx
