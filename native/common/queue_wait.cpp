#include "common/queue_wait.hpp"

#include "common/args.hpp"
#include "common/host_lock.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vx {
namespace {

// The longest one wait lasts before give_up is tested again; a cancellation or a stop
// also wakes the waiters at once, so this only bounds a missed wake-up.
constexpr double kSlice = 0.1;

const char* condition_of(QueueWaitFor what) { return what == QueueWaitFor::item ? "not_empty" : "not_full"; }

// Called with the queue's mutex held (through its condition).
bool ready_locked(py::handle queue, QueueWaitFor what) {
    Py_ssize_t held = PyObject_Length(queue.attr("queue").ptr());
    if (held < 0) throw py::error_already_set();
    if (what == QueueWaitFor::item) return held > 0;
    std::int64_t bound = arg_int(queue.attr("maxsize"), "queue", "maxsize");
    return bound <= 0 || held < bound;
}

}  // namespace

bool waits_like_queue(py::handle queue) {
    return py::isinstance(queue, py::module_::import("queue").attr("Queue"));
}

bool queue_ready(py::handle queue, QueueWaitFor what) {
    if (!waits_like_queue(queue)) return false;
    HostLockHold hold(queue.attr("mutex"));
    return ready_locked(queue, what);
}

py::object queue_waiter(py::object queue, QueueWaitFor what, double timeout, std::function<bool()> give_up) {
    return py::cpp_function([queue, what, timeout, give_up = std::move(give_up)]() {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        py::object condition = queue.attr(condition_of(what));
        py::object wait = condition.attr("wait");
        HostLockHold hold(condition);
        for (;;) {
            if (ready_locked(queue, what)) return true;
            if (give_up()) return false;
            double slice = kSlice;
            if (timeout >= 0) {
                double left = timeout - std::chrono::duration<double>(clock::now() - start).count();
                if (left <= 0) return false;
                slice = std::min(slice, left);
            }
            wait(slice);
        }
    });
}

void wake_queue_waiters(py::handle queue, QueueWaitFor what) {
    if (!waits_like_queue(queue)) return;
    py::object condition = queue.attr(condition_of(what));
    HostLockHold hold(condition);
    condition.attr("notify_all")();
}

std::optional<py::object> take_now(py::handle queue) {
    // Looked up before the call: no import runs while its error is pending.
    static PyObject* const empty = py::object(py::module_::import("queue").attr("Empty")).release().ptr();  // for the process's life
    static const char* const method = "get_nowait";
    PyObject* item = PyObject_CallMethod(queue.ptr(), method, nullptr);
    if (item) return py::reinterpret_steal<py::object>(item);
    if (!PyErr_ExceptionMatches(empty)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

void drain_queue(py::handle queue, const std::function<void(py::object)>& each) {
    while (auto item = take_now(queue))
        if (each) each(std::move(*item));
}

}  // namespace vx
