// Shared pieces of the generator's binding files. The core and the facade are plain
// host classes whose methods are C++ functions and whose state lives in their
// instance dicts, so the runtime and the tests read and replace attributes by name.
#pragma once

#include "common/args.hpp"
#include "common/module_globals.hpp"
#include "common/host_calls.hpp"
#include "common/module_setup.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace generator {
namespace py = pybind11;

constexpr const char* kModuleName = "velatrix.lib.generator";

using vx::def_init;
using vx::def_method;
using vx::def_static;

// The module's globals, bound by module.cpp at import. global() looks a name up at each
// call, so that a patched name is seen; log() writes one finished line through the
// module's `logger` global.
inline vx::ModuleGlobals module_globals{kModuleName};
inline py::object global(const char* name) { return module_globals.get(name); }
inline void log(const char* level, py::str text) { module_globals.log(level, std::move(text)); }

using vx::concat;
using vx::raise;

using vx::is_bytes_buffer;
// add_video of the core and of the facade: one signature, bound by def_add_video (the
// defaults are the members as they are when the class is made), and one set of
// argument tests, check_video_args (the thread count as converted, an integer of any
// size).
using AddVideo = void (*)(py::object self, py::object video_name, py::object video_path, py::object framiq_path,
                          py::object avatar_data_path, py::object compression_type, py::object loading_mode,
                          py::object thread_count, py::object original_frame_reader, py::object avatar_reader);
void def_add_video(py::handle cls, AddVideo add_video);
py::int_ check_video_args(const char* where, py::handle video_name, py::handle video_path,
                          py::handle framiq_path, py::handle avatar_data_path,
                          py::handle thread_count);

// A result that must be an int or None: other numbers go through int(), anything
// else is TypeError.
py::object int_or_none_result(py::object value, const char* where);
// A result that must be text or None.
py::object text_or_none_result(py::object value, const char* where);

// array.astype(numpy.float32): always a new array.
py::object float32_copy(py::handle array);
// Python's `a % n` for a divisor above 0: the result lies in [0, n).
std::int64_t floor_mod(std::int64_t a, std::int64_t n);
std::int64_t floor_mod(const py::int_& a, std::int64_t n);
// An integer of any size clamped to 64 bits (a worker count past them is as many as any).
std::int64_t saturated(const py::int_& value);

// The core's video table `_framiq` (a dict; TypeError otherwise).
py::dict video_table(py::handle core);
// The store registered under `video_name`, or None.
py::object registered_store(const py::dict& table, py::handle video_name);
// The first store in table order whose has_lip_sync is true, with its name;
// RuntimeError "No video with lip-sync capability found" when there is none.
std::pair<py::object, py::object> first_lip_sync_video(const py::dict& table);

// The core's frame scaling to `_output_size` (shared by both frame paths).
py::object scale_to_output(py::handle core, py::object frame);
// A store's get_blended_frame scaled by scale_to_output. The frame store decides whether
// it blends and scales natively (where the store and the resize are the package's own).
// remember_own_blend() runs once at import.
py::object blended_output_frame(py::handle core, py::handle store, py::handle frame_index,
                                py::handle cluster, py::handle num_clusters);
void remember_own_blend();

// Has every frame store of the core's table close what it owns (quietly: a failing
// close does not stop the others) and empties the table. Returns each store and the
// readers it closed.
py::list close_videos(py::handle core);

// Class registration, in the module's definition order.
void register_modes(py::module_& m);
void register_core(py::module_& m);
void register_facade(py::module_& m);

// The core's methods, by concern, added in definition order.
void define_core_setup(py::handle cls);
void define_core_single(py::handle cls);
void define_core_batch(py::handle cls);
void define_core_original(py::handle cls);
void define_core_queries(py::handle cls);

}  // namespace generator
