/*
 * Binds imported names as module globals and creates plain host classes by calling the base's
 * metaclass with a class namespace.
 */
#include "common/module_setup.hpp"

#include "common/module_globals.hpp"

namespace vx {

void import_globals(py::module_& m, const Imports& imports) {
    for (const auto& [module_name, names] : imports) {
        for (const char* name : names) m.attr(name) = import_name(module_name, name);
    }
}

py::object make_plain_class(py::module_& m, const char* name, const char* doc, py::handle base) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    // Without a base the class derives from object alone.
    if (!base) base = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    // The base's own metaclass makes the class, as a class statement with that base would.
    auto metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
    return metaclass(name, py::make_tuple(base), ns);
}

}  // namespace vx
