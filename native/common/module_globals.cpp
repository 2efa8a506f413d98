#include "common/module_globals.hpp"

namespace vx {

void import_globals(py::module_& m, const Imports& imports) {
    for (const auto& [module_name, names] : imports) {
        py::module_ source = py::module_::import(module_name);
        for (const char* name : names) {
            if (!py::hasattr(source, name)) {
                throw py::import_error(std::string("cannot import name '") + name + "' from '" +
                                       module_name + "'");
            }
            m.attr(name) = source.attr(name);
        }
    }
}

py::object make_plain_class(py::module_& m, const char* name, const char* doc, py::handle base) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    if (!base) base = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    auto metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
    return metaclass(name, py::make_tuple(base), ns);
}

}  // namespace vx
