// The input buffer (ThreadSafeAsyncQueue) and the frame loop's take from it (bind_queue.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <optional>

namespace runtime {
namespace py = pybind11;

class WakeSignal;  // loop_state.hpp

// Registers ThreadSafeAsyncQueue, the first class of the module.
void register_queue(py::module_& m);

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

}  // namespace runtime
