// Shared pieces of the runtime's binding files. Velatrix, ThreadSafeAsyncQueue and
// _ActionDebouncer are plain host classes whose methods are C++ functions, so their
// state lives in real instance attributes that subclasses (AsyncVelatrix), teardown
// and tests read and write by name (Velatrix's are named in velatrix_attrs.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/module_globals.hpp"
#include "common/host_calls.hpp"
#include "common/module_setup.hpp"

#include <chrono>
#include <functional>
#include <optional>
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

// Classes of the module, registered in this order by module.cpp.
void register_queue(py::module_& m);       // ThreadSafeAsyncQueue

// A wait's timeout as the input buffer passes it on: NaN refused, one above
// threading.TIMEOUT_MAX (an infinity too) none.
py::object checked_timeout(py::object timeout);

class WakeSignal;  // loop_state.hpp
// The frame loop's take: one message from the runtime's input buffer, waiting at most
// `timeout` seconds (None: no limit; as set_idle_timeout and run() give it) and no
// later than `until`, or nothing when none comes in time or `ends()` (asked between
// sleeps, with the GIL) says the wait is over. A ThreadSafeAsyncQueue whose get is the
// class's own is looked into at once and again at every ring of `signal` (or slice),
// and from then on every item that lands in it rings this runtime; any other buffer is
// asked through its own get(timeout=...), in slices after which `ends` is asked.
std::optional<py::object> take_input(py::handle runtime, py::handle timeout,
                                     std::chrono::steady_clock::time_point until, WakeSignal& signal,
                                     const std::function<bool()>& ends);
// Whether every put into the runtime's input buffer is seen at a ring of the wake
// signal: a ThreadSafeAsyncQueue whose get is the class's own and whose inner queue
// rings this runtime.
bool input_rings(py::handle runtime);
// Every item that lands in `buffer`'s inner queue, whoever puts it there, rings the
// frame loop of `runtime` while `buffer` is its input buffer (the maker's at
// construction; the frame loop's take adds a buffer the host set). Nothing for a buffer
// whose inner queue is not the ringing one.
void attach_wake_signal(py::handle buffer, py::handle runtime);
// After a put into the runtime's input buffer: rings its frame loop, unless the
// buffer's inner queue did (see attach_wake_signal).
void after_input_put(py::handle runtime);
// Every put into the input buffer on the host's behalf (push, push_audio, flush of
// either runtime) goes between these two, around the buffer's own put, blocking or
// awaited: the message is stamped first, so that an interrupt that comes while the put
// waits for room still counts for it; after it the frame loop is rung, or, when the
// put failed, the stamp is forgotten.
void put_begins(py::handle runtime, py::handle control);
void put_ends(py::handle runtime, py::handle control, bool put);
void register_debouncer(py::module_& m);   // _ActionDebouncer
void register_message_frames(py::module_& m);  // process()'s lazy iterator
void register_frame_loop(py::module_& m);      // run()'s
void register_velatrix(py::module_& m);    // Velatrix
void register_exports(py::module_& m);     // _cpp_exports (exports.hpp)

// Velatrix's operations, by concern, each added to the class by its own file.
void define_construction(py::handle cls);  // __init__, set_idle_timeout
void define_model_loading(py::handle cls); // set_model, load_data
void define_control(py::handle cls);       // get_first_frame, get_frame_size, interrupt,
                                           // set_muted, push_audio, flush, push
void define_loop(py::handle cls);          // run
// What a frame producer hands run() as its consumer's test: `test` itself; whether the
// consumer notes every frame it takes on the wake signal (`rings`), so that a loop
// finding frames still held may sleep until then; and the producer's stop test
// (`stopping`, or None), which ends the loop's waits at once.
py::object consumer_test(py::object test, bool rings, py::object stopping);
void define_frames(py::handle cls);        // process, _process_talking_frame,
                                           // _process_idle_frame, silent_mel_chunk
void define_warmup(py::handle cls);        // _warmup
void define_teardown(py::handle cls);      // cleanup
void define_lifecycle(py::handle cls);     // __del__, create

// What the runtime asks of the audio utilities, at its own settings (audio_calls.cpp).
// Binds the package's own utilities, told apart from stand-ins put in their place.
void bind_own_audio(py::module_& m);
// The runtime's audio batcher.
py::object make_batcher(py::handle settings);
// The mel chunks of float `samples`.
py::object mel_chunks(py::handle settings, py::handle samples);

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
