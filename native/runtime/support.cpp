/*
 * Logs a caught host exception with a prefix, and builds a host class from a namespace dict.
 */
#include "runtime/bindings.hpp"


namespace runtime {

void log_failure(const char* prefix, py::error_already_set& e) {
    // Only Exception subclasses are logged; others, such as SystemExit, pass without a log line.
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
