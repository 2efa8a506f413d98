// ThreadSafeAsyncQueue: the input buffer, a host queue.Queue with awaitable put and get.
// Those put or take at once on the loop's thread when they can, and wait for room (or an
// item) on an executor worker, so the event loop never blocks. The inner queue rings
// the frame loops that take from the buffer at every item put into it (ringing_put).
#include "common/args.hpp"
#include "common/coro.hpp"
#include "common/exit_safe_ref.hpp"
#include "common/own_parts.hpp"
#include "common/queue_wait.hpp"
#include "runtime/bind_queue.hpp"
#include "runtime/bindings.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/velatrix_attrs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

namespace runtime {

using namespace pybind11::literals;

py::object checked_timeout(py::object timeout) {
    if (timeout.is_none() || !(PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr()))) return timeout;
    double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(seconds)) throw py::value_error("'timeout' must be a non-negative number");
    // Past threading.TIMEOUT_MAX (an infinity included) the lock's wait overflows.
    static const double timeout_max = py::float_(py::module_::import("threading").attr("TIMEOUT_MAX"));
    if (seconds > timeout_max) return py::none();
    return timeout;
}

namespace {

constexpr const char* kWhere = "ThreadSafeAsyncQueue";

// The buffer's attributes: the inner queue.Queue, and the event loop its awaits run on
// (None until set_loop or the first await).
constexpr const char kInnerQueue[] = "_queue";
constexpr const char kLoop[] = "_loop";
py::object inner_queue(py::handle self) { return self.attr(kInnerQueue); }

// The inner queue's block/timeout arguments with the timeout checked: NaN makes its
// timed wait spin, and one above threading.TIMEOUT_MAX overflows the lock's wait, so NaN
// is refused and such a timeout (an infinity too) means waiting without a limit. Anything else (a negative
// value, a wrong type or a surplus argument) is left to the inner queue's own errors.
std::pair<py::tuple, py::dict> checked_wait(const py::args& args, const py::kwargs& kwargs) {
    py::list positional(args);
    py::dict keywords(kwargs);
    if (py::len(positional) >= 2) positional[1] = checked_timeout(positional[1]);
    if (keywords.contains("timeout")) keywords["timeout"] = checked_timeout(keywords["timeout"]);
    return {py::tuple(positional), keywords};
}

// The class's own get: a buffer whose get is this, bound to it, is looked into by the
// frame loop itself (take_input); one whose host wrapped or replaced it, on the
// instance or in a subclass, is asked through its get.
vx::OwnFunction own_get;

// The inner queue is a queue.Queue whose _put, which every put into it passes, rings
// the frame loops that take from the buffer: the one of the runtime that made it, and
// each whose loop has taken from it (a buffer the host set in a runtime's place), held
// by weak references. So every item that lands in the buffer rings, whichever way the
// host put it there (through the buffer's put, put_nowait or aput, or a wrapper of
// them that puts into the inner queue itself). A runtime that has since moved to
// another buffer is not rung.
py::handle ringing_queue;  // the class, for the process's life
vx::OwnFunction own_ringing_put;
constexpr const char* kRung = "_rung_runtimes";

// The inner queue's list of weak references, or null before any.
PyObject* rung_list(py::handle inner) {
    py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(inner.ptr(), nullptr));
    if (!own) throw py::error_already_set();
    PyObject* rung = PyDict_GetItemString(own.ptr(), kRung);
    return rung && PyList_Check(rung) ? rung : nullptr;
}

bool is_rung(py::handle inner, py::handle runtime) {
    PyObject* rung = rung_list(inner);
    if (!rung) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rung); ++i)
        if (PyWeakref_GetObject(PyList_GET_ITEM(rung, i)) == runtime.ptr()) return true;
    return false;
}

// Called by the inner queue's _put, under its mutex, after the item went in: every loop
// that takes from it looks again. A runtime without its state has no loop that ever
// waited. Rings call no Python; the reads of each runtime's buffer take no lock.
void ring_attached(py::handle inner) {
    PyObject* found = rung_list(inner);
    if (!found) return;
    // Held: the reads below may run Python. A list once set is never changed (an
    // attach sets a new one).
    py::list rung = py::reinterpret_borrow<py::list>(found);
    for (py::handle ref : rung) {
        py::object runtime = py::reinterpret_borrow<py::object>(PyWeakref_GetObject(ref.ptr()));
        if (runtime.is_none()) continue;
        py::object buffer = vx::attr_or_none(runtime, attrs::kInputBuffer);
        if (buffer.is_none() || !vx::attr_or_none(buffer, kInnerQueue).is(inner)) continue;
        if (LoopState* state = existing_loop_state(runtime)) state->signal.ring();
    }
}

void ringing_put(py::object self, py::object item) {
    self.attr("queue").attr("append")(item);  // queue.Queue's own _put
    ring_attached(self);
}

bool own_buffer_type(py::handle buffer) {
    int is = PyObject_IsInstance(buffer.ptr(), global("ThreadSafeAsyncQueue").ptr());
    if (is < 0) throw py::error_already_set();
    return is == 1;
}

// The buffer's inner queue when it is the ringing one (the host may have put another
// in its place, or replaced its _put); null otherwise.
py::object ringing_inner(py::handle buffer) {
    if (!own_buffer_type(buffer)) return py::object();
    py::object inner = vx::attr_or_none(buffer, kInnerQueue);
    if (inner.is_none() || !own_ringing_put.bound_to(inner, "_put")) return py::object();
    return inner;
}

// Whether every item that lands in the buffer rings this runtime's frame loop.
bool rings(py::handle buffer, py::handle runtime) {
    py::object inner = ringing_inner(buffer);
    return inner && is_rung(inner, runtime);
}

void init(py::object self, py::object maxsize, py::object event_loop) {
    std::int64_t bound = vx::arg_int(maxsize, kWhere, "maxsize");
    self.attr(kInnerQueue) = ringing_queue(bound);
    self.attr(kLoop) = event_loop;
}

void put_nowait(py::object self, py::object item) { inner_queue(self).attr("put_nowait")(item); }

void put(py::object self, py::object item, py::args args, py::kwargs kwargs) {
    auto [positional, keywords] = checked_wait(args, kwargs);
    inner_queue(self).attr("put")(item, *positional, **keywords);
}

py::object get_nowait(py::object self) { return inner_queue(self).attr("get_nowait")(); }

py::object get(py::object self, py::args args, py::kwargs kwargs) {
    auto [positional, keywords] = checked_wait(args, kwargs);
    return inner_queue(self).attr("get")(*positional, **keywords);
}

void task_done(py::object self) { inner_queue(self).attr("task_done")(); }

bool empty(py::object self) { return arg_truth(inner_queue(self).attr("empty")()); }

py::object qsize(py::object self) { return inner_queue(self).attr("qsize")(); }

namespace coro = vx::coro;

// The blocking call run on an executor worker of the running loop, bound on the first
// await (not at the call). The bound loop serves the await only while it is the running
// one: a future of another loop could not be awaited here, and its put would land while
// the caller got an error, so a retry would queue the item twice. Used for arguments
// that the direct path below does not read; the inner queue then answers them itself.
py::object in_worker(py::object self, py::object blocking, const char* qualname) {
    bool submitted = false;
    return coro::coroutine(
        [submitted](const coro::Resume& r, coro::Refs& refs) mutable -> coro::Outcome {
            if (!submitted) {
                submitted = true;
                py::object loop = global("asyncio").attr("get_running_loop")();
                if (refs[0].attr(kLoop).is_none()) refs[0].attr(kLoop) = loop;
                return coro::Await{loop.attr("run_in_executor")(py::none(), refs[1])};
            }
            if (r.failed()) r.rethrow();
            return coro::Return{r.value};
        },
        qualname, {std::move(self), std::move(blocking)});
}

// block and timeout of a put or get, when given in the inner queue's plain form;
// anything else (a negative time-out, a wrong or repeated argument) goes to the inner
// queue itself, which raises its own error.
struct Wait {
    bool block = true;
    double timeout = -1;  // seconds; negative: no limit
};

std::optional<Wait> plain_wait(const py::tuple& args, const py::dict& kwargs) {
    if (py::len(args) > 2) return std::nullopt;
    py::object block = py::len(args) > 0 ? py::object(args[0]) : py::object();
    py::object timeout = py::len(args) > 1 ? py::object(args[1]) : py::object();
    for (auto [key, value] : kwargs) {
        std::string name = py::str(key);
        py::object* slot = name == "block" ? &block : name == "timeout" ? &timeout : nullptr;
        if (!slot || *slot) return std::nullopt;  // unknown or given twice
        *slot = py::reinterpret_borrow<py::object>(value);
    }
    Wait wait;
    if (block) wait.block = arg_truth(block);
    if (timeout && !timeout.is_none()) {
        if (!PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr())) return std::nullopt;
        wait.timeout = PyFloat_AsDouble(timeout.ptr());
        if (PyErr_Occurred()) {  // an integer beyond a double
            PyErr_Clear();
            return std::nullopt;
        }
        if (wait.timeout < 0) return std::nullopt;
    }
    return wait;
}

// Puts waiting for room end when the owner of the buffer refuses them (it stopped, so
// nothing will take from the buffer for them): _refuse_waiting_puts counts refusals,
// and the last one's reason is what a refused put raises.
constexpr const char kRefusals[] = "_put_refusals";
constexpr const char kRefusal[] = "_put_refusal";

std::uint64_t refusals(py::handle self) {
    py::object count = vx::attr_or_none(self, kRefusals);
    return count.is_none() ? 0 : count.cast<std::uint64_t>();
}

void refuse_waiting_puts(py::object self, py::object reason) {
    self.attr(kRefusal) = reason;
    self.attr(kRefusals) = py::int_(refusals(self) + 1);
    vx::wake_queue_waiters(inner_queue(self), vx::QueueWaitFor::room);
}

[[noreturn]] void raise_none(py::handle type) {
    PyErr_SetNone(type.ptr());
    throw py::error_already_set();
}

// put_nowait(item) (item set) or get_nowait() of the inner queue: the result, or
// nothing when the queue is full (or empty).
std::optional<py::object> at_once(py::handle inner, py::handle item, py::handle full_or_empty) {
    if (!item) return vx::take_now(inner);
    py::str method("put_nowait");
    PyObject* result = PyObject_CallMethodOneArg(inner.ptr(), method.ptr(), item.ptr());
    if (result) return py::reinterpret_steal<py::object>(result);
    if (!PyErr_ExceptionMatches(full_or_empty.ptr())) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// aput and aget on the plain path: what can be done at once is done on the loop's
// thread; otherwise an executor worker waits until the inner queue has room (or an
// item), and the put (or take) then happens here, on the loop's thread. A cancelled
// await therefore never adds or loses an item, and its worker stops waiting with it.
py::object direct(py::object self, py::object item, Wait wait, const char* qualname) {
    using clock = std::chrono::steady_clock;
    struct State {
        std::atomic<bool> gave_up{false};
        bool begun = false;
        std::uint64_t refusals = 0;
        clock::time_point start;
    };
    const bool put = static_cast<bool>(item);
    if (!put) item = py::none();
    const vx::QueueWaitFor what = put ? vx::QueueWaitFor::room : vx::QueueWaitFor::item;
    auto state = std::make_shared<State>();
    return coro::coroutine(
        [wait, put, what, state](const coro::Resume& r, coro::Refs& refs) -> coro::Outcome {
            py::object self = refs[0];
            py::handle item = refs[1];
            py::object inner = inner_queue(self);
            py::object loop = global("asyncio").attr("get_running_loop")();
            if (!state->begun) {
                state->begun = true;
                if (self.attr(kLoop).is_none()) self.attr(kLoop) = loop;
                state->refusals = refusals(self);
                state->start = clock::now();
            } else if (r.failed()) {
                state->gave_up = true;
                vx::wake_queue_waiters(inner, what);
                r.rethrow();
            } else if (put && refusals(self) != state->refusals) {
                PyErr_SetObject(PyExc_RuntimeError, self.attr(kRefusal).ptr());
                throw py::error_already_set();
            }
            py::object full_or_empty = global("queue").attr(put ? "Full" : "Empty");
            if (auto done = at_once(inner, put ? item : py::handle(), full_or_empty)) {
                return coro::Return{put ? py::none() : *done};
            }
            if (!wait.block) raise_none(full_or_empty);
            double left = -1;
            if (wait.timeout >= 0) {
                left = wait.timeout - std::chrono::duration<double>(clock::now() - state->start).count();
                if (left <= 0) raise_none(full_or_empty);
            }
            std::uint64_t refused = state->refusals;
            std::function<bool()> give_up = [state, self, put, refused]() {
                return state->gave_up.load() || (put && refusals(self) != refused);
            };
            return coro::Await{loop.attr("run_in_executor")(
                py::none(), vx::queue_waiter(inner, what, left, std::move(give_up)))};
        },
        qualname, {std::move(self), std::move(item)});
}

py::object aput(py::object self, py::object item, py::args args, py::kwargs kwargs) {
    auto [positional, keywords] = checked_wait(args, kwargs);
    if (auto wait = plain_wait(positional, keywords); wait && vx::waits_like_queue(inner_queue(self)))
        return direct(self, item, *wait, "ThreadSafeAsyncQueue.aput");
    // A partial, not a C++ closure: the collector sees what it holds.
    py::object blocking = py::module_::import("functools").attr("partial")(
        inner_queue(self).attr("put"), item, *positional, **keywords);
    return in_worker(self, blocking, "ThreadSafeAsyncQueue.aput");
}

py::object aget(py::object self, py::args args, py::kwargs kwargs) {
    auto [positional, keywords] = checked_wait(args, kwargs);
    if (auto wait = plain_wait(positional, keywords); wait && vx::waits_like_queue(inner_queue(self)))
        return direct(self, py::object(), *wait, "ThreadSafeAsyncQueue.aget");
    py::object blocking = py::module_::import("functools").attr("partial")(
        inner_queue(self).attr("get"), *positional, **keywords);
    return in_worker(self, blocking, "ThreadSafeAsyncQueue.aget");
}

void set_loop(py::object self, py::object loop) { self.attr(kLoop) = loop; }

}  // namespace

void register_queue(py::module_& m) {
    py::dict inner_ns;
    inner_ns["__doc__"] = "The input buffer's inner queue: queue.Queue, ringing the frame loops that take from it.";
    py::object inner_cls = make_class(m, "_RingingQueue", py::make_tuple(global("queue").attr("Queue")), inner_ns);
    def_method(inner_cls, "_put", &ringing_put, py::arg("item"));
    own_ringing_put = vx::OwnFunction(inner_cls.attr("_put"));
    ringing_queue = inner_cls.release();

    py::dict ns;
    ns["__doc__"] =
        "First-in first-out queue of control messages, optionally bounded, with blocking "
        "put/get for threads and awaitable aput/aget for coroutines.";
    py::object generic = m.attr("Generic")[m.attr("T")];
    py::object cls = make_class(m, "ThreadSafeAsyncQueue", py::make_tuple(generic), ns);
    def_init(cls, &init, py::arg("maxsize") = 0, py::arg("event_loop") = py::none());
    def_method(cls, "put_nowait", &put_nowait, py::arg("item"));
    def_method(cls, "aput", &aput, py::arg("item"));
    def_method(cls, "put", &put, py::arg("item"));
    def_method(cls, "get_nowait", &get_nowait);
    def_method(cls, "aget", &aget);
    def_method(cls, "get", &get);
    def_method(cls, "task_done", &task_done);
    def_method(cls, "empty", &empty);
    def_method(cls, "qsize", &qsize);
    def_method(cls, "set_loop", &set_loop, py::arg("loop"));
    def_method(cls, "_refuse_waiting_puts", &refuse_waiting_puts, py::arg("reason"));
    own_get = vx::OwnFunction(cls.attr("get"));
    m.attr("ThreadSafeAsyncQueue") = cls;
}

// The inner queue of a buffer whose get is the class's own, which the frame loop may
// then look into itself; null for any other buffer.
py::object inner_queue_of(py::handle buffer) {
    if (!own_buffer_type(buffer) || !own_get.bound_to(buffer, "get")) return py::object();
    return inner_queue(buffer);
}

// -- the frame loop's take ------------------------------------------------------------
//
// A thread that the interpreter ends at exit (pthread_exit) may unwind through a take
// that waits inside a host get(), without the GIL: what the take holds across that call
// is in ExitSafeRefs, which the unwind leaves alone.

namespace {

using Clock = std::chrono::steady_clock;

// Bound of one sleep on the wake signal. Every item that lands in the buffer rings it,
// as does everything that ends a wait; the slice only bounds how late an item is seen
// in an inner queue that does not ring (one the host put in the ringing one's place).
// Also the longest one ask of a buffer served by its own get() lasts, which nothing
// rings: how late teardown or a stop ends that wait.
constexpr auto kInputSlice = std::chrono::milliseconds(50);

// now + seconds, or the clock's end when that lies beyond it (no limit).
Clock::time_point deadline_after(std::optional<double> seconds) {
    Clock::time_point now = Clock::now();
    if (!seconds) return Clock::time_point::max();
    std::chrono::duration<double> left = Clock::time_point::max() - now;
    if (*seconds >= left.count()) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

// A number's seconds, or nothing for anything else (left to the buffer's own get).
std::optional<double> seconds_in(py::handle timeout) {
    if (!PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr())) return std::nullopt;
    double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return seconds;
}

// The timeout, no later than `until`.
py::object bounded(py::handle timeout, Clock::time_point until) {
    py::object given = py::reinterpret_borrow<py::object>(timeout);
    if (until == Clock::time_point::max()) return given;
    double left = std::max(0.0, std::chrono::duration<double>(until - Clock::now()).count());
    if (given.is_none()) return py::float_(left);
    std::optional<double> seconds = seconds_in(given);
    return seconds && *seconds > left ? py::float_(left) : given;
}

// The plain buffer's queue looked into at once, then after every ring (or slice) until
// the deadline. The consumer's takes do not wake it: they bring no input.
std::optional<py::object> wait_for_message(py::handle inner, std::optional<double> seconds, WakeSignal& signal,
                                           const std::function<bool()>& ends) {
    Clock::time_point deadline = deadline_after(seconds);
    for (;;) {
        WakeSignal::Seen seen = signal.seen();
        if (auto item = vx::take_now(inner)) return item;
        if (ends()) return std::nullopt;
        Clock::time_point now = Clock::now();
        if (now >= deadline) return std::nullopt;
        signal.sleep_until(seen, std::min(deadline, now + kInputSlice), WakeSignal::Takes::ignore);
    }
}

PyObject* empty_args() {
    static PyObject* const none = PyTuple_New(0);  // kept for the process's life
    return none;
}

// The buffer's (or its queue's) own get(timeout=...), through the C API, so an empty
// take raises no C++ exception.
std::optional<py::object> get_with_timeout(py::handle source, vx::ExitSafeRef& timeout) {
    vx::ExitSafeRef get(source.attr("get"));
    vx::ExitSafeRef args(py::dict("timeout"_a = timeout.get()));
    timeout = py::object();
    PyObject* item = PyObject_Call(get->ptr(), empty_args(), args->ptr());
    if (item) return py::reinterpret_steal<py::object>(item);
    if (!PyErr_ExceptionMatches(global("Empty").ptr())) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// A buffer served by its own get(), which nothing of ours can wake: asked in slices of
// at most kInputSlice until the deadline, so that teardown, a stop or the interpreter's
// exit ends the wait within one slice, and a time-out too long for the platform's lock
// wait never reaches it. A time-out within one slice, and anything that is not a
// number of 0 seconds or more, goes to its get as it is (a wrong one gets its own error).
std::optional<py::object> get_in_slices(py::handle source, vx::ExitSafeRef& timeout,
                                        const std::function<bool()>& ends) {
    std::optional<double> seconds;
    if (!timeout->is_none()) {
        seconds = seconds_in(timeout.get());
        const double slice = std::chrono::duration<double>(kInputSlice).count();
        if (!seconds || !(*seconds >= 0.0) || *seconds <= slice) return get_with_timeout(source, timeout);
    }
    timeout = py::object();
    Clock::time_point deadline = deadline_after(seconds);
    for (;;) {
        Clock::duration left = std::min(deadline - Clock::now(), Clock::duration(kInputSlice));
        vx::ExitSafeRef slice(py::float_(std::max(0.0, std::chrono::duration<double>(left).count())));
        if (auto item = get_with_timeout(source, slice)) return item;
        if (ends() || Clock::now() >= deadline) return std::nullopt;
    }
}

}  // namespace

bool input_rings(py::handle runtime) {
    py::object buffer = attrs::input_buffer(runtime);
    return inner_queue_of(buffer) && rings(buffer, runtime);
}

void attach_wake_signal(py::handle buffer, py::handle runtime) {
    py::object inner = ringing_inner(buffer);
    if (!inner || is_rung(inner, runtime)) return;
    py::list rung;
    if (PyObject* held = rung_list(inner))
        for (py::handle ref : py::reinterpret_borrow<py::list>(held))
            if (PyWeakref_GetObject(ref.ptr()) != Py_None) rung.append(ref);
    rung.append(py::weakref(runtime));
    inner.attr(kRung) = rung;
}

void after_input_put(py::handle runtime) {
    if (!rings(attrs::input_buffer(runtime), runtime)) loop_state(runtime).signal.ring();
}

std::optional<py::object> take_input(py::handle runtime, py::handle timeout, Clock::time_point until,
                                     WakeSignal& signal, const std::function<bool()>& ends) {
    vx::ExitSafeRef buffer(attrs::input_buffer(runtime));
    vx::ExitSafeRef inner(inner_queue_of(buffer.get()));
    vx::ExitSafeRef limit(bounded(timeout, until));
    if (!inner.get()) return get_in_slices(buffer.get(), limit, ends);
    // From now on every put into this buffer rings this loop, also one the host set.
    attach_wake_signal(buffer.get(), runtime);
    limit = checked_timeout(limit.get());
    if (limit->is_none()) return wait_for_message(inner.get(), std::nullopt, signal, ends);
    std::optional<double> seconds = seconds_in(limit.get());
    // A negative one gets the queue's own error from its get.
    if (seconds && *seconds >= 0.0) return wait_for_message(inner.get(), seconds, signal, ends);
    return get_with_timeout(inner.get(), limit);
}

}  // namespace runtime
