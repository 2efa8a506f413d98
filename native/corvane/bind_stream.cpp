// The asynchronous frame stream: `start` launches the producer thread, `run` hands the
// host what the producer queues, and `stop` ends the producer and releases the model.
//
// The run's fields are written by producer_run.cpp alone. A take that waits for a frame
// awaits the producer's wake on the event loop (frame_takers.hpp). The blocking waits
// (the join, and takes from a frame queue of the host's own that is no queue.Queue)
// run on a small executor of the run's own: on the loop's default executor, awaitable
// puts blocked on a full input buffer could take every worker and starve the very
// takes that let the frame loop drain that buffer.
#include "common/args.hpp"
#include "common/module_globals.hpp"
#include "common/on_failure.hpp"
#include "common/queue_wait.hpp"
#include "corvane/async_velatrix_attrs.hpp"
#include "corvane/bindings.hpp"
#include "corvane/frame_takers.hpp"

#include <memory>
#include <optional>
#include <sstream>

namespace corvane {

using namespace pybind11::literals;
namespace coro = vx::coro;

namespace {

py::object start(py::object self, py::object out_buffer_empty, py::object idle_timeout, py::object loop) {
    py::object idle = arg_opt_seconds(idle_timeout, "start", "idle_timeout");
    return two_steps(
        "AsyncVelatrix.start", {self, out_buffer_empty, idle, loop},
        [](coro::Refs& refs) -> coro::Outcome {
            py::object self = refs[0], out_buffer_empty = refs[1], idle = refs[2], loop = refs[3];
            if (run_on(self)) {
                log("debug", "Runtime already running, skipping start");
                return coro::Return{py::none()};
            }
            py::object bound = vx::arg_truth(loop) ? loop : global("asyncio").attr("get_running_loop")();
            begin_run(self, bound, py::dict("out_buffer_empty"_a = out_buffer_empty, "idle_timeout"_a = idle));
            log("debug", "Frame producer thread started");
            return coro::Return{py::none()};
        },
        [](const coro::Resume&, coro::Refs&) -> coro::Outcome { return coro::Return{py::none()}; });
}

// The last steps of stop() when it cannot await them (it was cancelled): the run
// ends, then the model is released, here on the loop's thread.
void finish_stop(py::handle self) {
    end_run(self);
    self.attr("cleanup")();
}

std::string seconds_text(double seconds) {
    std::ostringstream text;
    text << seconds;  // 5 for 5.0, as the log line has always read
    return text.str();
}

// stop(): asks the producer to stop and awaits its join, then ends the run and awaits
// the model's release. Both waits run on the run's executor: a release holds the GIL
// for milliseconds (and the heap trim takes more), and on the loop's thread every other
// session of the process would wait for it.
struct Stop {
    enum class Phase { begin, joining, releasing };
    // refs: the runtime, then the producer thread being joined.
    enum Ref { self_, thread_ };
    Phase phase = Phase::begin;

    coro::Outcome step(const coro::Resume& r, coro::Refs& refs) {
        py::object self = refs[self_];
        switch (phase) {
            case Phase::begin:
                return begin(self, refs);
            case Phase::joining:
                if (r.failed()) {
                    // Cancelled while it waited for the producer: the runtime is stopped
                    // all the same (as after a join that timed out), then the
                    // cancellation goes on.
                    if (vx::is_instance(r.error, global("asyncio").attr("CancelledError"))) finish_stop(self);
                    r.rethrow();
                }
                if (vx::arg_truth(refs[thread_].attr("is_alive")()))
                    log("warning", "Frame producer thread did not exit within " +
                                       seconds_text(join_timeout(self)) + "s timeout");
                return release(self);
            case Phase::releasing:
                if (r.failed()) r.rethrow();  // cleanup()'s error reaches the caller
                break;
        }
        return coro::Return{py::none()};
    }

    coro::Outcome begin(py::handle self, coro::Refs& refs) {
        if (!run_on(self)) {
            // Never started (or stopped already): no frame loop will take from the input
            // buffer for a put that waits for room now either.
            refuse_waiting_puts(self);
            return coro::Return{py::none()};
        }
        request_stop(self);
        log("debug", "Stop event set, waiting for frame producer thread to finish");
        vx::drain_queue(attrs::frame_queue(self));
        if (!producer_alive(self)) return release(self);
        phase = Phase::joining;
        refs[thread_] = attrs::thread(self);
        return coro::Await{running_loop().attr("run_in_executor")(attrs::executor(self), refs[thread_].attr("join"),
                                                                  join_timeout(self))};
    }

    // The run ends on the loop's thread; the model's release (cleanup(), through the
    // object, so that an override runs) is the run executor's last work.
    coro::Outcome release(py::handle self) {
        phase = Phase::releasing;
        py::object executor = detach_run(self);
        py::object released = running_loop().attr("run_in_executor")(executor, self.attr("cleanup"));
        shut_down(executor);
        return coro::Await{released};
    }

    static py::object running_loop() { return global("asyncio").attr("get_running_loop")(); }
};

py::object stop(py::object self) {
    auto state = std::make_shared<Stop>();
    return coro::coroutine([state](const coro::Resume& r, coro::Refs& refs) { return state->step(r, refs); },
                           "AsyncVelatrix.stop", {self, py::none()});
}

// One iterator of run(). Its steps: start the runtime, then take items until the marker,
// an error, a dead producer or a cancellation (which stops the runtime) ends it.
struct Stream : coro::Shared {
    enum class Phase { fresh, starting, taking, stopping, done };

    // The Python objects, in refs (seen by the collector through the shared owner).
    enum Ref { self_, out_buffer_empty_, idle_timeout_, loop_arg_, loop_, cancelled_, waiter_ };
    py::object& self() { return refs[self_]; }
    py::object& loop() { return refs[loop_]; }  // the running loop, taken once started
    py::object& cancelled() { return refs[cancelled_]; }  // the cancellation stop() answers
    // Whether the step awaits the producer's wake (refs[waiter_]) rather than a take.
    bool waiting() const { return !refs[waiter_].is_none(); }
    Phase phase = Phase::fresh;
    bool busy = false;     // a step is awaiting: a second one would interleave with it

    // One item of the frame queue: taken at once on the loop's thread when one is
    // queued; otherwise the step awaits a future that the producer resolves when it
    // queues one (or the take time-out, frame_takers.hpp), and it is taken here. A
    // cancelled wait thus takes nothing. A frame queue of the host's own that is no
    // queue.Queue is asked through its get() on a worker of the run's executor.
    coro::Outcome take() {
        phase = Phase::taking;
        py::object queue = attrs::frame_queue(self());
        if (!vx::waits_like_queue(queue)) {
            py::cpp_function get([queue, timeout = take_timeout(self())]() {
                return queue.attr("get")("timeout"_a = timeout);
            });
            return coro::Await{loop().attr("run_in_executor")(attrs::executor(self()), get)};
        }
        if (auto item = vx::take_now(queue)) return deliver(*item);
        refs[waiter_] = await_frame(queue, loop(), take_timeout(self()));
        if (auto item = vx::take_now(queue)) {  // queued before the waiter was seen
            withdraw_waiter();
            return deliver(*item);
        }
        return coro::Await{refs[waiter_]};
    }

    void withdraw_waiter() {
        if (!waiting()) return;
        py::object waiter = std::move(refs[waiter_]);
        refs[waiter_] = py::none();
        waiter.attr("cancel")();
    }

    // A taken item: the frame loop may make the next frame now.
    coro::Outcome deliver(py::object item) {
        note_frame_taken(self());
        if (item.is(global("_STREAM_END"))) end();
        if (is_ordinary(item)) fail(item);
        phase = Phase::taking;  // the next request takes again
        return coro::Return{item};
    }

    // No item within the take time-out: the stream goes on while the producer lives.
    coro::Outcome nothing_taken() {
        if (producer_alive(self())) return take();
        log("warning", "Frame producer thread is no longer alive, ending stream");
        end();
    }

    [[noreturn]] void end() {
        phase = Phase::done;
        coro::stop_async_iteration();
    }

    coro::Outcome answer_cancel(py::object error) {
        withdraw_waiter();
        cancelled() = std::move(error);
        phase = Phase::stopping;
        return coro::Await{self().attr("stop")()};
    }

    [[noreturn]] void fail(py::handle error) {
        phase = Phase::done;
        coro::raise(error);
    }

    coro::Outcome step(const coro::Resume& r) {
        switch (phase) {
            case Phase::fresh:
                phase = Phase::starting;
                return coro::Await{self().attr("start")(refs[out_buffer_empty_],
                                                        "idle_timeout"_a = refs[idle_timeout_],
                                                        "loop"_a = refs[loop_arg_])};
            case Phase::starting:
                if (r.failed()) fail(r.error);
                loop() = global("asyncio").attr("get_running_loop")();
                return take();
            case Phase::taking:
                return taken(r);
            case Phase::stopping:
                if (r.failed()) fail(r.error);
                fail(cancelled());
            case Phase::done:
                break;
        }
        end();
    }

    coro::Outcome taken(const coro::Resume& r) {
        if (r.failed()) {
            if (vx::is_instance(r.error, global("asyncio").attr("CancelledError")))
                return answer_cancel(r.error);
            withdraw_waiter();
            if (!vx::is_instance(r.error, global("queue").attr("Empty"))) fail(r.error);
            return nothing_taken();
        }
        if (!waiting()) return deliver(r.value);
        withdraw_waiter();
        if (auto item = vx::take_now(attrs::frame_queue(self()))) return deliver(*item);
        if (vx::arg_truth(r.value)) return take();  // another iterator took it first
        return nothing_taken();
    }

    // Wraps a body so that a second step cannot run while one awaits.
    static coro::Body exclusive(const std::shared_ptr<Stream>& me, const char* what,
                                std::function<coro::Outcome(const coro::Resume&, coro::Refs&)> body) {
        auto first = std::make_shared<bool>(true);
        return [me, what, body = std::move(body), first](const coro::Resume& r,
                                                         coro::Refs& refs) -> coro::Outcome {
            if (*first) {
                *first = false;
                if (me->busy)
                    throw std::runtime_error(std::string(what) +
                                             "(): asynchronous generator is already running");
                me->busy = true;
            }
            return vx::on_failure(
                [&] {
                    coro::Outcome outcome = body(r, refs);
                    if (std::holds_alternative<coro::Return>(outcome)) me->busy = false;
                    return outcome;
                },
                [&]() -> coro::Outcome {
                    me->busy = false;
                    throw;
                });
        };
    }
};

py::object run(py::object self, py::object out_buffer_empty, py::object idle_timeout, py::object loop) {
    py::object idle = arg_opt_seconds(idle_timeout, "run", "idle_timeout");
    auto stream = std::make_shared<Stream>();
    stream->refs = {self, out_buffer_empty, idle, loop, py::none(), py::none(), py::none()};
    py::object owner = coro::share(stream);

    coro::AsyncIterHooks hooks;
    hooks.anext = [stream]() {
        auto resumed_step = std::make_shared<bool>(false);
        return Stream::exclusive(stream, "anext", [stream, resumed_step](const coro::Resume& r, coro::Refs&) {
            // A new request starts from where the last one left off.
            if (!*resumed_step) {
                *resumed_step = true;
                if (stream->phase == Stream::Phase::taking) return stream->take();
            }
            return stream->step(r);
        });
    };
    // Closing (or a break) leaves the runtime running: only a cancellation stops it.
    hooks.aclose = [stream]() {
        return Stream::exclusive(stream, "aclose", [stream](const coro::Resume&, coro::Refs&) {
            stream->phase = Stream::Phase::done;
            return coro::Outcome{coro::Return{py::none()}};
        });
    };
    hooks.athrow = [stream]() {
        auto body = [stream](const coro::Resume&, coro::Refs& refs) -> coro::Outcome {
            py::object error = refs.back();
            bool suspended = stream->phase == Stream::Phase::taking;
            if (suspended && vx::is_instance(error, global("asyncio").attr("CancelledError")))
                return stream->answer_cancel(error);
            stream->fail(error);
        };
        return Stream::exclusive(stream, "athrow", std::move(body));
    };
    return coro::async_iterator(std::move(hooks), "AsyncVelatrix.run", {owner});
}

}  // namespace

void retire_ended_run(py::handle self) {
    if (run_on(self) && !producer_alive(self)) end_run(self);
}

void stop_at_exit(py::handle self) {
    request_stop(self);
    vx::drain_queue(attrs::frame_queue(self));  // frees a producer waiting for room
}

void define_stream(py::handle cls) {
    define_run_settings(cls);
    def_method(cls, "run", &run, py::arg("out_buffer_empty") = py::none(), py::kw_only(),
               py::arg("idle_timeout") = py::none(), py::arg("loop") = py::none());
    def_method(cls, "start", &start, py::arg("out_buffer_empty") = py::none(), py::kw_only(),
               py::arg("idle_timeout") = py::none(), py::arg("loop") = py::none());
    def_method(cls, "stop", &stop);
}

}  // namespace corvane
