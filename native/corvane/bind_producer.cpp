// _frame_producer: the body of the producer thread. It drives the base class's frame
// loop and moves its frames, then the error that ended it, then the end-of-stream
// marker into the frame queue, waiting for room in slices that test whether to stop.
//
// The interpreter may end this thread at its exit (when the exit sequence did not stop
// it in time): what the producer holds is then left to the process's end rather than
// released without the GIL (vx::ExitSafeRef).
#include "common/args.hpp"
#include "common/exit_safe_ref.hpp"
#include "common/on_failure.hpp"
#include "common/queue_wait.hpp"
#include "corvane/async_velatrix_attrs.hpp"
#include "corvane/bindings.hpp"
#include "corvane/frame_takers.hpp"

#include <memory>

namespace corvane {

using namespace pybind11::literals;

namespace {

constexpr int kMarkerTries = 10;   // marker puts once stopping, before giving up

struct Producer {
    vx::ExitSafeRef self;
    vx::ExitSafeRef queue;
    vx::ExitSafeRef stop_event;
    vx::ExitSafeRef in_charge;  // the runtime's producer thread when this one began (or None)
    vx::ExitSafeRef full_error;
    double slice;  // seconds a put waits before the stop test runs again

    explicit Producer(const py::object& runtime)
        : self(runtime),
          queue(attrs::frame_queue(runtime)),
          stop_event(attrs::stop_event(runtime)),
          in_charge(attrs::thread(runtime)),
          full_error(global("queue").attr("Full")),
          slice(put_slice(runtime)) {}

    bool stop_requested() const { return vx::is_set(stop_event.get()); }

    // The run this producer serves is over (stopped, or started again with another
    // thread): whatever it still holds must not reach a new run's consumer.
    bool superseded() const { return !attrs::thread(self.get()).is(in_charge.get()); }

    bool should_end() const { return stop_requested() || superseded(); }

    // Puts the item, waiting for room in slices; false when told to end first.
    bool deliver(py::handle item) const {
        while (!should_end()) {
            try {
                queue->attr("put")(item, "timeout"_a = slice);
                frame_queued(queue.get());
                return true;
            } catch (py::error_already_set& e) {
                if (!e.matches(full_error.get())) throw;
            }
        }
        return false;
    }

    // The marker never pushes out what a consumer still waits for: only once the
    // runtime is stopping (stop() empties the queue anyway) is the oldest frame dropped
    // for it, and an error is never dropped, since it ends the stream by itself.
    void put_marker() const {
        py::object marker = global("_STREAM_END");
        int tries = 0;
        while (!superseded()) {
            try {
                queue->attr("put")(marker, "timeout"_a = slice);
                frame_queued(queue.get());
                return;
            } catch (py::error_already_set& e) {
                if (!e.matches(full_error.get())) {
                    if (e.matches(PyExc_Exception)) return;
                    throw;
                }
            }
            if (!stop_requested()) continue;
            if (++tries >= kMarkerTries) return;
            std::optional<py::object> oldest = vx::take_now(queue.get());
            if (!oldest) continue;
            if (is_ordinary(*oldest)) {
                queue->attr("put_nowait")(*oldest);  // back where it was: it was the last item
                return;
            }
        }
    }
};

void produce_frames(const std::shared_ptr<Producer>& p, vx::ExitSafeRef& frames,
                    const py::object& out_buffer_empty, const py::object& idle_timeout) {
    py::object consumer = vx::arg_truth(out_buffer_empty) ? out_buffer_empty
                                                           : p->queue->attr("empty");
    // A consumer that reports a full buffer would keep the frame loop from yielding,
    // and so from ever reaching the stop test: a stop request counts as "empty".
    std::weak_ptr<Producer> weak = p;
    vx::ExitSafeRef buffer_empty = py::cpp_function([weak, consumer = std::move(consumer)]() {
        auto producer = weak.lock();
        if (!producer || producer->should_end()) return true;
        return vx::arg_truth(consumer());
    });
    // The frame queue's consumer notes on the runtime's wake signal every frame it
    // takes, so the frame loop may sleep until then instead of polling; a host's
    // callback is polled. A stop request ends the loop's waits for
    // input, whatever their timeout.
    py::object stopping = py::cpp_function([weak]() {
        auto producer = weak.lock();
        return !producer || producer->should_end();
    });
    buffer_empty = consumer_test(buffer_empty.get(), !vx::arg_truth(out_buffer_empty), stopping);
    vx::on_failure(
        [&] {
            py::object loop = global("Velatrix").attr("run")(p->self.get(), buffer_empty.get(),
                                                             "idle_timeout"_a = idle_timeout);
            frames = py::reinterpret_steal<py::object>(PyObject_GetIter(loop.ptr()));
            if (!frames.get()) throw py::error_already_set();
        },
        [&] {
            py::object error = current_error();
            if (is_ordinary(error))
                log("error", vx::concat("Error initializing frame iterator in run(): ", vx::str_of(error)));
            throw;
        });
    while (true) {
        PyObject* next = PyIter_Next(frames->ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        vx::ExitSafeRef frame(py::reinterpret_steal<py::object>(next));
        if (p->should_end()) {
            log("debug", "Stop event set, stopping frame producer");
            break;
        }
        if (!p->deliver(frame.get())) break;
    }
    log("debug", "Frame iterator completed");
}

void hand_over(const Producer& p, py::handle error) {
    log("error", vx::concat("Exception in frame producer: ", vx::str_of(error)));
    vx::on_failure([&] { p.deliver(error); },
                   [&] {
                       py::object put_error = current_error();
                       if (!is_ordinary(put_error)) throw;
                       log("error", vx::concat("Error putting exception in frame queue: ", vx::str_of(put_error)));
                   });
}

void frame_producer(py::object self_arg, py::object out_buffer_empty_arg, py::object idle_timeout_arg) {
    vx::ExitSafeRef self(std::move(self_arg));
    vx::ExitSafeRef out_buffer_empty(std::move(out_buffer_empty_arg));
    vx::ExitSafeRef idle(arg_opt_seconds(idle_timeout_arg, "_frame_producer", "idle_timeout"));
    idle_timeout_arg = py::object();
    auto producer = std::make_shared<Producer>(self.get());
    vx::ExitSafeRef frames;
    std::exception_ptr fatal;  // an interruption or exit request: it leaves the thread
    vx::on_failure(
        [&] {
            vx::on_failure([&] { produce_frames(producer, frames, out_buffer_empty.get(), idle.get()); },
                           [&] {
                               py::object error = current_error();
                               if (!is_ordinary(error)) throw;
                               hand_over(*producer, error);
                           });
        },
        [&] { fatal = std::current_exception(); });
    frames = py::object();  // released here, never resumed
    vx::on_failure([&] { producer->put_marker(); },
                   [&] {
                       if (!fatal) throw;
                   });
    if (fatal) std::rethrow_exception(fatal);
}

}  // namespace

void define_producer(py::handle cls) {
    def_method(cls, "_frame_producer", &frame_producer, py::arg("out_buffer_empty") = py::none(),
               py::kw_only(), py::arg("idle_timeout") = py::none());
}

}  // namespace corvane
