// Shared pieces of framiq's binding files. The frame store is a plain host class
// whose methods are C++ functions and whose state lives in its instance dict, so the
// runtime and the tests read, replace and close its attributes by name (each name,
// its reader and where it is written: store_state.hpp).
#pragma once

#include "common/args.hpp"
#include "common/module_globals.hpp"
#include "common/host_calls.hpp"
#include "common/image_size.hpp"
#include "common/module_setup.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>

namespace framiq {
namespace py = pybind11;

// The module's globals, bound by module.cpp at import. global() looks a name up at each
// call, so that a replaced attribute is seen (NameError when it is gone, as for any global).
inline vx::ModuleGlobals module_globals{"velatrix.engine.framiq"};
inline py::object global(const char* name) { return module_globals.get(name); }

using vx::equals;
// Python's len().
std::int64_t length(py::handle obj);
using vx::is_bytes_buffer;
// Unpacks a pair like `a, b = obj` (the host's ValueError otherwise).
std::pair<py::object, py::object> unpack_pair(py::handle obj);
using vx::image_size;

using vx::def_method;

void register_records(py::module_& m);
void register_video_data(py::module_& m);

// The frame store's methods, by concern, added to the class in definition order.
void define_loading(py::handle cls);
void define_frame_access(py::handle cls);
void define_compositing(py::handle cls);
void define_lip_queries(py::handle cls);
void define_teardown(py::handle cls);
// An on-demand store's decoder and frame cache, empty: frame access, which owns them,
// opens the one and fills the other.
void start_on_demand(py::handle self);
// framiq._blend_fallback(): why the last blend of this thread went by name.
void register_blend_fallback(py::module_& m);

}  // namespace framiq
