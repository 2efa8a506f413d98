// Module globals looked up at call time, so that a name patched by a test or a host
// is seen by the next call, and getattr(obj, name, None) for optional attributes.
#pragma once

#include <pybind11/pybind11.h>

namespace vx {
namespace py = pybind11;

// One extension module's globals and log lines. Each module holds one (its
// bindings.hpp), bound by its module.cpp at import, and its binding files call
// global() and log() on it.
class ModuleGlobals {
public:
    // module_name: the dotted name its log records carry ("velatrix.runtime").
    explicit constexpr ModuleGlobals(const char* module_name) : module_name_(module_name) {}

    // Keeps the module's dict for the life of the process (modules live until exit).
    void bind(py::module_ m);
    // The global, or the host's NameError when it is gone.
    py::object get(const char* name) const;
    // The global; when it is not bound yet, `from module_name import name` binds it
    // first (for collaborators a module loads only when it needs them).
    py::object get_or_import(const char* name, const char* module_name);
    // One finished line through the module's `logger` global (see common/log.hpp);
    // level is "debug", "info", "warning" or "error".
    void log(const char* level, py::str text) const;

private:
    const char* module_name_;
    PyObject* dict_ = nullptr;
};

// `from module_name import name`: a missing module or name raises the host's
// ImportError "cannot import name ...".
py::object import_name(const char* module_name, const char* name);

// getattr(obj, name, None): only an AttributeError counts as absent.
py::object attr_or_none(py::handle obj, const char* name);

}  // namespace vx
