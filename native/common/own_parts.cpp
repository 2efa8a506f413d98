/*
 * Holds a function by a strong reference that is never dropped, unwrapping an instancemethod to
 * its function first, and tests whether an object's attribute is that function bound to it.
 */
#include "common/own_parts.hpp"

namespace vx {

OwnFunction::OwnFunction(py::handle function) {
    py::object held = py::reinterpret_borrow<py::object>(function);
    if (PyInstanceMethod_Check(held.ptr()))
        held = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(held.ptr()));
    function_ = held.release().ptr();
}

bool OwnFunction::bound_to(py::handle obj, const char* name) const {
    PyObject* bound = PyObject_GetAttrString(obj.ptr(), name);
    if (!bound) throw py::error_already_set();
    bool own = is_bound(bound, obj);
    Py_DECREF(bound);
    return own;
}

}  // namespace vx
