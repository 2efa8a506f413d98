// A consumer waiting for a frame is woken by the producer that queues one, directly on
// the consumer's event loop: no thread waits on the frame queue in between. Each such
// thread's wake is one more trip through the run queue, and it came late exactly when a
// frame was late already. Used with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

namespace corvane {
namespace py = pybind11;

// A future of `loop` that the next item put into `queue` resolves with True, or the
// timeout with False; cancelling it withdraws it. Register before the last look into
// the queue: an item put after that look then resolves it.
py::object await_frame(py::handle queue, py::handle loop, double timeout);

// After an item went into `queue`: every consumer waiting for one is woken.
void frame_queued(py::handle queue);

// _takes_waiting(queue): how many consumers wait for an item of `queue`, for tests that
// must act while a take waits.
void register_frame_takers(py::module_& m);

}  // namespace corvane
