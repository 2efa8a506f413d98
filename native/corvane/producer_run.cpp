// The producer's run: the one writer of the instance fields that say whether a run is
// on and what it uses (`_running`, `_thread`, `_executor`, `_stop_event`, `_loop`,
// `_frame_queue`). A run begins (start), may be asked to stop (stop, the exit sequence)
// and ends (stop, or a model set again after the producer ended by itself); everything
// else only reads these fields.
//
// Its time-outs are class attributes, read at each use, so that a test may shorten them
// on the class or on one instance: `_join_timeout` (how long stop() waits for the
// producer), `_put_slice` (how long a producer's put waits before it tests for a stop
// again) and `_take_timeout` (how soon a consumer sees a dead producer).
#include "common/args.hpp"
#include "common/module_globals.hpp"
#include "common/queue_wait.hpp"
#include "corvane/async_velatrix_attrs.hpp"
#include "corvane/bindings.hpp"

#include <algorithm>

namespace corvane {

using namespace pybind11::literals;

namespace {

constexpr double kJoinTimeout = 5.0;
constexpr double kPutSlice = 0.5;
constexpr double kTakeTimeout = 1.0;
constexpr int kWaitThreads = 2;  // a take from a host's own frame queue and the join of a concurrent stop()
// The class attributes that hold them.
constexpr const char kJoinTimeoutName[] = "_join_timeout";
constexpr const char kPutSliceName[] = "_put_slice";
constexpr const char kTakeTimeoutName[] = "_take_timeout";

double seconds_attr(py::handle self, const char* name) {
    return vx::arg_seconds(self.attr(name), "AsyncVelatrix", name);
}

}  // namespace

double join_timeout(py::handle self) { return seconds_attr(self, kJoinTimeoutName); }
double put_slice(py::handle self) { return seconds_attr(self, kPutSliceName); }
double take_timeout(py::handle self) { return seconds_attr(self, kTakeTimeoutName); }

void define_run_settings(py::handle cls) {
    py::setattr(cls, kJoinTimeoutName, py::float_(kJoinTimeout));
    py::setattr(cls, kPutSliceName, py::float_(kPutSlice));
    py::setattr(cls, kTakeTimeoutName, py::float_(kTakeTimeout));
}

void init_run(py::handle self, std::int64_t output_buffer_size) {
    self.attr(attrs::kStopEvent) = global("threading").attr("Event")();
    self.attr(attrs::kThread) = py::none();
    // queue.Queue is unbounded for any size of 0 or less.
    self.attr(attrs::kFrameQueue) = global("queue").attr("Queue")(std::max<std::int64_t>(output_buffer_size, 0));
    self.attr(attrs::kRunning) = py::bool_(false);
    self.attr(attrs::kLoop) = py::none();
    self.attr(attrs::kExecutor) = py::none();
}

bool run_on(py::handle self) { return vx::arg_truth(attrs::running(self)); }

bool producer_alive(py::handle self) {
    py::object thread = attrs::thread(self);
    return !thread.is_none() && vx::arg_truth(thread.attr("is_alive")());
}

void begin_run(py::handle self, py::object loop, py::dict producer_kwargs) {
    self.attr(attrs::kLoop) = loop;
    attrs::input_buffer(self).attr("set_loop")(loop);
    // Running from here on: should making the thread fail, only stop() resets.
    attrs::stop_event(self).attr("clear")();
    self.attr(attrs::kRunning) = py::bool_(true);
    py::object thread = global("threading").attr("Thread")(
        "target"_a = self.attr("_frame_producer"), "kwargs"_a = std::move(producer_kwargs),
        "name"_a = "velatrix-frame-producer");
    self.attr(attrs::kThread) = thread;
    self.attr(attrs::kExecutor) = global("ThreadPoolExecutor")(
        "max_workers"_a = kWaitThreads, "thread_name_prefix"_a = "velatrix-frame-wait");
    thread.attr("daemon") = py::bool_(true);
    track_started(self);
    thread.attr("start")();
    wake_frame_loop(self);
}

// Puts waiting for room in the input buffer would wait for ever once the frame loop
// that takes from it is gone: they end with an error that names this runtime.
void refuse_waiting_puts(py::handle self) {
    py::object buffer = attrs::input_buffer(self);
    py::object refuse = vx::attr_or_none(buffer, "_refuse_waiting_puts");
    if (refuse.is_none()) return;
    py::str reason("{} was stopped while this put waited for room in its input buffer");
    refuse(reason.format(py::repr(self)));
}

void request_stop(py::handle self) {
    attrs::stop_event(self).attr("set")();
    wake_frame_loop(self);
    refuse_waiting_puts(self);
}

// Nothing of this run may be left for the next one, not even the marker that the
// producer put after the first emptying.
py::object detach_run(py::handle self) {
    vx::drain_queue(attrs::frame_queue(self));
    self.attr(attrs::kRunning) = py::bool_(false);
    self.attr(attrs::kThread) = py::none();
    py::object executor = attrs::executor(self);
    self.attr(attrs::kExecutor) = py::none();
    return executor;
}

void shut_down(py::handle executor) {
    if (!executor.is_none()) executor.attr("shutdown")("wait"_a = false);
}

void end_run(py::handle self) { shut_down(detach_run(self)); }

}  // namespace corvane
