// Waiting for a host queue.Queue off the event loop's thread without taking from it or
// putting into it. A worker waits until the queue holds an item (or has room), and the
// coroutine then takes (or puts) on the loop's own thread. A cancelled await thus never
// loses or adds an item, and what need not wait never leaves the loop's thread.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace vx {
namespace py = pybind11;

enum class QueueWaitFor { item, room };

// Whether the queue has an item (or room) at this moment. False for an object that
// is not shaped like queue.Queue (see waits_like_queue).
bool queue_ready(py::handle queue, QueueWaitFor what);

// Whether the object carries queue.Queue's condition, container and bound, which the
// waits below use; anything else is served by its own blocking calls.
bool waits_like_queue(py::handle queue);

// A callable for run_in_executor: waits until the queue is ready, at most `timeout`
// seconds (negative: no limit), in slices that test `give_up` (called with the GIL).
// Returns True when ready, False when the time ran out or it gave up.
py::object queue_waiter(py::object queue, QueueWaitFor what, double timeout, std::function<bool()> give_up);

// Wakes every waiter of the queue (for `what`), so they test give_up at once.
void wake_queue_waiters(py::handle queue, QueueWaitFor what);

// get_nowait() of the queue (or of anything with that method) through the C API, so an
// empty take raises no C++ exception: the item, or nothing when queue.Empty is raised.
// Any other error is raised.
std::optional<py::object> take_now(py::handle queue);
// Takes (take_now) until the queue is empty, handing each item to `each` when given.
void drain_queue(py::handle queue, const std::function<void(py::object)>& each = {});

}  // namespace vx
