// Shared pieces of corvane's binding files. AsyncVelatrix is a plain host class derived
// from the runtime's Velatrix; its methods are C++ functions and its state lives in its
// instance attributes, which the base class, the host and the tests read by name
// (named in async_velatrix_attrs.hpp).
#pragma once

#include "common/coro.hpp"
#include "common/module_globals.hpp"
#include "common/host_calls.hpp"
#include "common/module_setup.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace corvane {
namespace py = pybind11;

// The module's globals, bound by module.cpp at import. global() looks a name up at each
// call, so that a replaced attribute is seen; log() writes one finished line through
// the module's `logger` global, as a record of velatrix.corvane.
inline vx::ModuleGlobals module_globals{"velatrix.corvane"};
inline py::object global(const char* name) { return module_globals.get(name); }
inline void log(const char* level, py::str text) { module_globals.log(level, std::move(text)); }

using vx::concat;
using vx::repr_of;
using vx::str_of;
// Whether the error of a failed call is an ordinary exception (Exception and its
// subclasses), as opposed to a cancellation, an interruption or an exit request.
bool is_ordinary(py::handle error);
// The exception object of whatever a call threw (the interpreter's, or a C++ error
// turned into the one pybind11 would raise).
py::object current_error();

// An optional time-out: None, or seconds as a float (see vx::arg_seconds).
py::object arg_opt_seconds(py::handle obj, const char* where, const char* name);

// A coroutine of at most one await: `begin` runs at the first step and finishes or
// names what to await; `end` gets the outcome of that await. Both use the coroutine's
// refs (see vx::coro::Refs) and capture no Python object themselves.
py::object two_steps(std::string qualname, vx::coro::Refs refs,
                     std::function<vx::coro::Outcome(vx::coro::Refs&)> begin,
                     std::function<vx::coro::Outcome(const vx::coro::Resume&, vx::coro::Refs&)> end);


// The C++ link to velatrix.runtime, taken once at import (runtime_link.cpp).
void link_runtime();
// Rings the runtime's wake signal: its frame loop, asleep waiting for input or for
// its consumer, looks again.
void wake_frame_loop(py::handle self);
// The two halves of a put into the runtime's input buffer, around the awaited put:
// the stamp an interrupt reads, then the ring (or, when the put failed, the stamp
// forgotten).
void put_begins(py::handle self, py::handle control);
void put_ends(py::handle self, py::handle control, bool put);
// The runtime's checks of push's control message and push_audio's sample rate (its
// int), on the caller's thread.
void check_control(py::handle control);
py::object checked_sample_rate(py::handle sample_rate);
// The runtime's test of a producer's consumer for run(): `test`, whether the consumer
// notes each take on the wake signal, and the producer's stop test.
py::object consumer_test(py::handle test, bool rings, py::handle stopping);
// Notes on it that the consumer took a frame (a loop waiting for input sleeps on).
void note_frame_taken(py::handle self);
// Adds a stop of this module's producers to the runtime's exit sequence.
void add_exit_stop(void (*stop)(double seconds_left));
// The base's records of its model (runtime/model_lifecycle.hpp): the path to load,
// and that the model's data is loaded.
void record_model_path(py::handle self, py::handle path);
void record_data_loaded(py::handle self);

// The producer's run (producer_run.cpp, the one writer of its fields): made at
// construction, begun by start(), asked to stop, and ended, which empties the frame
// queue and resets the fields so that nothing of it reaches the next run.
void define_run_settings(py::handle cls);
void init_run(py::handle self, std::int64_t output_buffer_size);
void begin_run(py::handle self, py::object loop, py::dict producer_kwargs);
// Puts waiting for room in the input buffer end with an error naming the runtime.
void refuse_waiting_puts(py::handle self);
// Sets the stop flag, wakes the frame loop and refuses puts waiting for room.
void request_stop(py::handle self);
void end_run(py::handle self);
// end_run() without the executor's shutdown: the run's executor is returned, detached
// from the runtime, for the caller to hand a last piece of work (stop()'s release of
// the model) and then shut down; work already handed to it still runs.
py::object detach_run(py::handle self);
void shut_down(py::handle executor);
bool run_on(py::handle self);
bool producer_alive(py::handle self);
// The run's time-outs in seconds, read anew at each call (class attributes a test may
// shorten): stop()'s join, a producer's put slice, a consumer's take.
double join_timeout(py::handle self);
double put_slice(py::handle self);
double take_timeout(py::handle self);

// A run whose producer ended by itself (its frame loop failed or finished) is over once
// a model is set again: the runtime counts as stopped, so the next run() starts afresh.
void retire_ended_run(py::handle self);
// The stop at interpreter exit: every runtime that started a producer is held weakly,
// and the exit sequence's first stage asks each producer to stop, releases the waits
// that depend on it and joins it within the sequence's budget.
void track_started(py::handle self);
void register_exit_stop(py::module_& m);
// request_stop(), then the queue emptied (which frees a producer waiting for room).
void stop_at_exit(py::handle self);

using vx::def_init;
using vx::def_method;

// Module functions _peek_model_type and _reject_if_lumora_model.
void register_model_peek(py::module_& m);
// The model type stamped in a container's manifest, or None.
py::object peek_model_type(py::handle model_path);
// Whether a model type is exactly "lumora".
bool is_lumora(py::handle model_type);
// Raises LumoraModelNotSupported naming the path.
[[noreturn]] void refuse_lumora_model(py::handle model_path);

// The class's operations by concern, added in definition order.
void define_construction(py::handle cls);
void define_input(py::handle cls);
void define_stream(py::handle cls);
void define_producer(py::handle cls);
void define_data_loading(py::handle cls);

}  // namespace corvane
