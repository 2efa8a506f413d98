// What a module binds at import: its services, as its own globals (looked up again at
// every use through vx::ModuleGlobals, so a patched name is seen), and plain host
// classes whose methods are C++ functions.
#pragma once

#include <pybind11/pybind11.h>

#include "common/log.hpp"

#include <string>
#include <type_traits>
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

namespace detail {

// `f` with the same parameters, run as operation `op` (the function of its log records).
template <class F, class Return, class... Args>
auto as_operation(std::string op, F f, Return (*)(Args...)) {
    return [op = std::move(op), f = std::move(f)](Args... args) mutable -> Return {
        LogOperation scope(op.c_str());
        return f(std::forward<Args>(args)...);
    };
}

template <class F>
auto as_operation(py::handle cls, const char* name, F&& f) {
    using Fn = std::decay_t<F>;
    std::string op = py::str(cls.attr("__qualname__"));
    return as_operation(op + "." + name, Fn(std::forward<F>(f)),
                        static_cast<py::detail::function_signature_t<Fn>*>(nullptr));
}

}  // namespace detail

// A method of a plain class: self comes first.
template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(detail::as_operation(cls, name, std::forward<F>(f)), py::name(name),
                        py::is_method(cls), extra...);
    py::setattr(cls, name, fn);
}

// The constructor of a plain class. Named after the class, not "__init__": pybind11
// treats a function of that name as the constructor of one of its own classes.
template <class F, class... Extra>
void def_init(py::handle cls, F&& f, const Extra&... extra) {
    std::string name = py::str(cls.attr("__name__"));
    py::cpp_function fn(detail::as_operation(cls, "__init__", std::forward<F>(f)), py::name(name.c_str()),
                        py::is_method(cls), extra...);
    py::setattr(cls, "__init__", fn);
}

// A class method: the class comes first.
template <class F, class... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(detail::as_operation(cls, name, std::forward<F>(f)), py::name(name), extra...);
    PyObject* method = PyClassMethod_New(fn.ptr());
    if (!method) throw py::error_already_set();
    py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

// A static method, callable on the class without an instance.
template <class F>
void def_static(py::handle cls, const char* name, F&& f) {
    py::cpp_function fn(detail::as_operation(cls, name, std::forward<F>(f)), py::name(name), py::scope(cls));
    py::setattr(cls, name, py::staticmethod(fn));
}

}  // namespace vx
