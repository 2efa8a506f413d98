// A module's services bound as its own globals at import (looked up again at every
// use through vx::ModuleGlobals, so a patched name is seen), and plain host classes
// whose methods are C++ functions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace vx {
namespace py = pybind11;

using Imports = std::vector<std::pair<const char*, std::vector<const char*>>>;

// Binds every named attribute of every listed module as a global of `m`, with the
// host's ImportError "cannot import name ..." for a missing one.
void import_globals(py::module_& m, const Imports& imports);

// A new plain class of module `m`, derived from `base` (none given: no base of its own),
// made by the base's own metaclass as a class statement would make it.
py::object make_plain_class(py::module_& m, const char* name, const char* doc,
                            py::handle base = py::handle());

// A method of a plain class: self comes first.
template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
    py::setattr(cls, name, fn);
}

// The constructor of a plain class. Named after the class, not "__init__": pybind11
// treats a function of that name as the constructor of one of its own classes.
template <class F, class... Extra>
void def_init(py::handle cls, F&& f, const Extra&... extra) {
    std::string name = py::str(cls.attr("__name__"));
    py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::is_method(cls), extra...);
    py::setattr(cls, "__init__", fn);
}

// A static method, callable on the class without an instance.
template <class F>
void def_static(py::handle cls, const char* name, F&& f) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(cls));
    py::setattr(cls, name, py::staticmethod(fn));
}

}  // namespace vx
