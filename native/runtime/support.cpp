#include "runtime/bindings.hpp"

#include "common/globals.hpp"
#include "common/log.hpp"

namespace runtime {

namespace {
vx::ModuleGlobals globals;
}

void set_module(py::module_ m) { globals.bind(m); }

py::object global(const char* name) { return globals.get(name); }

py::object global_or_import(const char* name, const char* module_name) {
    return globals.get_or_import(name, module_name);
}

void log(const char* level, py::str text) { vx::log(global("logger"), kModuleName, level, text); }

py::str concat(py::handle a, py::handle b) {
    PyObject* joined = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

py::str str_of(py::handle obj) {
    PyObject* text = PyObject_Str(obj.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str repr_of(py::handle obj) {
    PyObject* text = PyObject_Repr(obj.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

bool equals(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

void log_failure(const char* prefix, py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) return;
    log("error", concat(py::str(prefix), str_of(e.value())));
}

py::object make_class(py::module_& m, const char* name, py::tuple bases, py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    py::cpp_function fill([ns](py::dict body) { body.attr("update")(ns); });
    return py::module_::import("types").attr("new_class")(name, bases, py::dict(), fill);
}

}  // namespace runtime
