/*
 * Looks up a module's globals at call time, importing and caching missing collaborators on first
 * use, and sends log lines through the module's current `logger` global. import_name and
 * attr_or_none turn an absent name or attribute into ImportError or None.
 */
#include "common/module_globals.hpp"

#include "common/log.hpp"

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
    return py::reinterpret_borrow<py::object>(value);
}

py::object ModuleGlobals::get_or_import(const char* name, const char* module_name) {
    if (PyObject* value = PyDict_GetItemString(dict_, name))  // borrowed
        return py::reinterpret_borrow<py::object>(value);
    // After the import the name is stored as a global, so later calls find it in the dict and a
    // value patched in afterwards is used instead.
    py::object value = import_name(module_name, name);
    if (PyDict_SetItemString(dict_, name, value.ptr()) < 0) throw py::error_already_set();
    return value;
}

void ModuleGlobals::log(const char* level, py::str text) const {
    // The logger is fetched at each call, so a replacement logger takes effect on the next line.
    vx::log(get("logger"), module_name_, level, std::move(text));
}

py::object import_name(const char* module_name, const char* name) {
    py::module_ source = py::module_::import(module_name);
    // Checking first turns a missing attribute into the host's ImportError rather than an
    // AttributeError.
    if (!py::hasattr(source, name)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name);
        throw py::error_already_set();
    }
    return source.attr(name);
}

py::object attr_or_none(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Any error other than AttributeError propagates; only that one is cleared and reported as
    // None.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

}  // namespace vx
