// ThreadSafeAsyncQueue: the input buffer, a host queue.Queue with awaitable put and get
// that run the blocking call on an executor worker, so the event loop never blocks.
#include "common/args.hpp"
#include "common/coro.hpp"
#include "runtime/bindings.hpp"

#include <cmath>

namespace runtime {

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

PyObject* original_get = nullptr;  // the class's own get, owned by the class

void init(py::object self, py::object maxsize, py::object event_loop) {
    std::int64_t bound = vx::arg_int(maxsize, kWhere, "maxsize");
    self.attr("_queue") = global("queue").attr("Queue")(bound);
    self.attr("_loop") = event_loop;
}

void put_nowait(py::object self, py::object item) { self.attr("_queue").attr("put_nowait")(item); }

void put(py::object self, py::object item, py::args args, py::kwargs kwargs) {
    auto [positional, keywords] = checked_wait(args, kwargs);
    self.attr("_queue").attr("put")(item, *positional, **keywords);
}

py::object get_nowait(py::object self) { return self.attr("_queue").attr("get_nowait")(); }

py::object get(py::object self, py::args args, py::kwargs kwargs) {
    auto [positional, keywords] = checked_wait(args, kwargs);
    return self.attr("_queue").attr("get")(*positional, **keywords);
}

void task_done(py::object self) { self.attr("_queue").attr("task_done")(); }

bool empty(py::object self) { return truth(self.attr("_queue").attr("empty")()); }

py::object qsize(py::object self) { return self.attr("_queue").attr("qsize")(); }

namespace coro = vx::coro;

// The blocking call run on an executor worker of the running loop, bound on the first
// await (not at the call). The bound loop serves the await only while it is the running
// one: a future of another loop could not be awaited here, and its put would land while
// the caller got an error, so a retry would queue the item twice.
py::object in_worker(py::object self, py::object blocking, const char* qualname) {
    bool submitted = false;
    return coro::coroutine(
        [self, blocking, submitted](const coro::Resume& r) mutable -> coro::Outcome {
            if (!submitted) {
                submitted = true;
                py::object loop = global("asyncio").attr("get_running_loop")();
                if (self.attr("_loop").is_none()) self.attr("_loop") = loop;
                return coro::Await{loop.attr("run_in_executor")(py::none(), blocking)};
            }
            if (r.failed()) r.rethrow();
            return coro::Return{r.value};
        },
        qualname);
}

py::object aput(py::object self, py::object item, py::args args, py::kwargs kwargs) {
    auto [positional, keywords] = checked_wait(args, kwargs);
    py::cpp_function blocking([self, item, positional = positional, keywords = keywords]() {
        self.attr("_queue").attr("put")(item, *positional, **keywords);
    });
    return in_worker(self, blocking, "ThreadSafeAsyncQueue.aput");
}

py::object aget(py::object self, py::args args, py::kwargs kwargs) {
    auto [positional, keywords] = checked_wait(args, kwargs);
    py::cpp_function blocking([self, positional = positional, keywords = keywords]() {
        return self.attr("_queue").attr("get")(*positional, **keywords);
    });
    return in_worker(self, blocking, "ThreadSafeAsyncQueue.aget");
}

void set_loop(py::object self, py::object loop) { self.attr("_loop") = loop; }

}  // namespace

void register_queue(py::module_& m) {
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
    original_get = cls.attr("get").ptr();
    m.attr("ThreadSafeAsyncQueue") = cls;
}

py::object inner_queue_of(py::handle buffer) {
    PyObject* cls = global("ThreadSafeAsyncQueue").ptr();
    if (Py_TYPE(buffer.ptr()) != reinterpret_cast<PyTypeObject*>(cls)) return py::object();
    py::object get = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls, "get"));
    if (!get) throw py::error_already_set();
    if (get.ptr() != original_get) return py::object();
    py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(buffer.ptr(), nullptr));
    if (!own) throw py::error_already_set();
    if (PyDict_GetItemString(own.ptr(), "get")) return py::object();
    return buffer.attr("_queue");
}

}  // namespace runtime
