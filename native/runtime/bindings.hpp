// What every binding file of the runtime shares: the module's globals and log, the
// guarded step, the plain host class. Velatrix, ThreadSafeAsyncQueue and _ActionDebouncer
// are plain host classes whose methods are C++ functions, so their state lives in real
// instance attributes that subclasses (AsyncVelatrix), teardown and tests read and
// write by name (Velatrix's are named in velatrix_attrs.hpp). Each file's own functions
// are declared in its own header beside it (bind_queue.hpp, bind_loop.hpp, ...).
#pragma once

#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/module_globals.hpp"
#include "common/host_calls.hpp"
#include "common/module_setup.hpp"

#include <string>
#include <utility>

namespace runtime {
namespace py = pybind11;

inline constexpr const char* kModuleName = "velatrix.runtime";

// The module's globals, bound by module.cpp at import. global() looks a name up at each
// call, so that a patched name is seen (NameError when it is gone, as for any global);
// global_or_import() binds a collaborator first when it is needed; log() writes one
// line through the module's `logger` global.
inline vx::ModuleGlobals module_globals{kModuleName};
inline py::object global(const char* name) { return module_globals.get(name); }
inline py::object global_or_import(const char* name, const char* module_name) {
    return module_globals.get_or_import(name, module_name);
}
inline void log(const char* level, py::str text) { module_globals.log(level, std::move(text)); }

using vx::concat;
using vx::str_of;
using vx::repr_of;
using vx::equals;
using vx::raise;
using vx::arg_truth;

using vx::attr_or_none;  // getattr(obj, name, None)

// A guarded step: an error of the host's Exception family is logged at error level
// as prefix + str(error) and raised again unchanged; interruptions and exit requests
// pass without a line.
template <class F>
auto guarded(const char* prefix, F&& step) -> decltype(step());
void log_failure(const char* prefix, py::error_already_set& e);

using vx::def_init;
using vx::def_method;

// A plain host class with these bases and namespace (types.new_class, so a generic
// base such as Generic[T] is resolved as a class statement would).
py::object make_class(py::module_& m, const char* name, py::tuple bases, py::dict ns);

// The class Velatrix, made and registered by module.cpp after the module's other
// classes; each operation is added by the file that owns it (its header says which).
void register_velatrix(py::module_& m);

template <class F>
auto guarded(const char* prefix, F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (py::error_already_set& e) {
        log_failure(prefix, e);
        throw;
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set raised;
        log_failure(prefix, raised);
        throw raised;
    }
}

}  // namespace runtime
