/*
 * Keeps a module's dict and reads its globals at call time, raising the host's NameError for an
 * absent name; attr_or_none gives getattr's None default for AttributeError alone.
 */
#include "common/globals.hpp"

namespace vx {

void ModuleGlobals::bind(py::module_ m) {
    dict_ = m.attr("__dict__").ptr();
    Py_INCREF(dict_);
}

py::object ModuleGlobals::get(const char* name) const {
    PyObject* value = dict_ ? PyDict_GetItemString(dict_, name) : nullptr;  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // PyDict_GetItemString's result is borrowed, so the borrow adds the reference the caller then
    // owns.
    return py::reinterpret_borrow<py::object>(value);
}

py::object attr_or_none(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

}  // namespace vx
