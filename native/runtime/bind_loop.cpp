// The frame loop: run() takes one control message at a time, keeps the speech turn's
// action state, asks the script what to play, hands each message to process() and
// ends an utterance with its marker.
//
// Waiting: the take waits the idle timeout on the input buffer, as before. While an
// utterance is open (audio taken, no end of speech, no interrupt) it then waits up to
// UTTERANCE_GAP_MS more for the utterance's next audio before it plays idle. When the
// consumer's test is the frame queue's own (a _SignalledTest) and reports frames still
// queued, the loop sleeps on the runtime's wake signal instead of polling; a host's own
// test is polled every idle timeout. Every sleep is bounded, so a ring that never comes
// only delays.
//
// A frame is made under the runtime's frame lock (loop_state.hpp); the waits are not.
//
// A thread that the interpreter ends at exit (pthread_exit) unwinds through here with
// abi::__forced_unwind and without the GIL: the waits hold their Python references in
// members, not in locals, so the unwind releases none of them.
#include "common/args.hpp"
#include "common/host_lock.hpp"
#include "common/unpack.hpp"
#include "runtime/bindings.hpp"
#include "runtime/interrupt_stamps.hpp"
#include "runtime/iterators.hpp"
#include "runtime/lazy_iter.hpp"
#include "runtime/loop_state.hpp"

#include <chrono>
#include <cmath>

namespace runtime {

using namespace pybind11::literals;
using Clock = WakeSignal::Clock;

namespace {

// Bounds of one sleep on the wake signal: within an utterance's gap a put that did not
// ring is still seen soon; while the consumer holds frames the loop looks again now and
// then even when nobody rings.
constexpr auto kGapSlice = std::chrono::milliseconds(5);
constexpr auto kConsumerSlice = std::chrono::milliseconds(50);

void debug(const char* text) { log("debug", py::str(text)); }

// The frame queue's own emptiness test, as the frame producer hands it to run(): the
// consumer rings the runtime's wake signal whenever it takes a frame, so a loop that
// finds frames still queued may sleep until then.
class SignalledTest {
public:
    explicit SignalledTest(py::object test) : test_(std::move(test)) {}
    py::object call() const { return test_(); }

private:
    py::object test_;
};

// Marks the message the loop hands to process() for the scope of the call.
class LoopMessage {
public:
    LoopMessage(LoopState& state, py::handle control) : state_(state) { state_.loop_message = control.ptr(); }
    ~LoopMessage() { state_.loop_message = nullptr; }
    LoopMessage(const LoopMessage&) = delete;
    LoopMessage& operator=(const LoopMessage&) = delete;

private:
    LoopState& state_;
};

Clock::duration from_ms(double ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

class FrameLoop final : public LazyIterator {
public:
    FrameLoop(py::object runtime, py::object out_buffer_empty, std::optional<double> idle_timeout)
        : runtime_(std::move(runtime)), out_buffer_empty_(std::move(out_buffer_empty)),
          idle_timeout_(idle_timeout), state_owner_(loop_state_owner(runtime_)),
          state_(&loop_state(runtime_)),
          signalled_(py::isinstance<SignalledTest>(out_buffer_empty_)) {}

protected:
    std::optional<py::object> step() override {
        ActiveStep active(*state_);
        if (interpreter_exiting()) return std::nullopt;
        if (!started_) {
            if (runtime_.attr("video_graph").is_none())
                throw py::value_error("Model is not set. Call set_model() first.");
            started_ = true;
            generation_ = state_->generation;
        }
        if (advance_) {
            ++curr_frame_index_;
            advance_ = false;
        }
        if (end_turn_) {
            end_turn_ = false;
            vx::HostLockHold hold(state_->frame_lock);
            reset_turn();
        }
        for (;;) {
            if (interpreter_exiting()) return std::nullopt;
            if (!frames_ && !take_message()) continue;
            vx::HostLockHold hold(state_->frame_lock);
            if (interpreter_exiting()) return std::nullopt;
            if (state_->generation != generation_) {
                // Another model (or none) since the last frame: the idle action belonged
                // to the previous graph's script.
                generation_ = state_->generation;
                idle_action_active_ = false;
            }
            if (!frames_) {
                if (runtime_.attr("video_graph").is_none()) {
                    interrupt_stamps(runtime_).forget(control_);
                    stop();
                    return std::nullopt;
                }
                plan_message();
                LoopMessage marked(*state_, control_);
                frames_ = py::iter(runtime_.attr("process")(control_));
            }
            PyObject* item = PyIter_Next(frames_.ptr());
            if (item) {
                advance_ = true;
                return py::reinterpret_steal<py::object>(item);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            frames_ = py::object();
            if (auto marker = end_message()) return marker;
            if (stopped_) return std::nullopt;
        }
    }

    int traverse(visitproc visit, void* arg) const override {
        for (const py::object* held : {&runtime_, &out_buffer_empty_, &control_, &frames_, &state_owner_})
            Py_VISIT(held->ptr());
        return 0;
    }

    void release() override {
        runtime_ = out_buffer_empty_ = control_ = frames_ = py::object();
        buffer_ = get_ = take_args_ = py::object();
        state_ = nullptr;
        state_owner_ = py::object();
    }

private:
    bool flag_set(const char* name) const { return truth(runtime_.attr(name).attr("is_set")()); }

    // One message from the input buffer's get(timeout=...), or nothing when the wait
    // ends with Empty. The call goes through the C API, so an empty poll raises no C++
    // exception; a plain ThreadSafeAsyncQueue's own queue is asked directly, as its get
    // would. What the wait needs is held in members (see the file's head).
    std::optional<py::object> take(py::object timeout) {
        buffer_ = runtime_.attr("_input_buffer");
        py::object inner = inner_queue_of(buffer_);
        if (inner) {
            timeout = checked_timeout(std::move(timeout));
            get_ = inner.attr("get");
        } else {
            get_ = buffer_.attr("get");
        }
        take_args_ = py::dict("timeout"_a = timeout);
        inner = timeout = py::object();
        PyObject* item = PyObject_Call(get_.ptr(), empty_args(), take_args_.ptr());
        buffer_ = get_ = take_args_ = py::object();
        if (item) return py::reinterpret_steal<py::object>(item);
        if (!PyErr_ExceptionMatches(global("Empty").ptr())) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }

    static PyObject* empty_args() {
        static PyObject* const none = PyTuple_New(0);  // kept for the process's life
        return none;
    }

    // The consumer's test, through the C API (no temporaries live across the call).
    bool consumer_empty() {
        if (signalled_) return truth(py::cast<const SignalledTest&>(out_buffer_empty_).call());
        PyObject* result = PyObject_CallNoArgs(out_buffer_empty_.ptr());
        if (!result) throw py::error_already_set();
        return truth(py::reinterpret_steal<py::object>(result));
    }

    bool consumer_holds_frames() {
        return !out_buffer_empty_.is_none() && truth(out_buffer_empty_) && !consumer_empty();
    }

    // The run's idle timeout when it is given and not 0, else the runtime's, read anew.
    py::object take_timeout() const {
        if (idle_timeout_ && *idle_timeout_ != 0.0) return py::float_(*idle_timeout_);
        return runtime_.attr("_idle_timeout");
    }

    // Within an open utterance: the utterance's next audio, waited for until the gap's
    // end, or nothing when the gap runs out or an interrupt or a mute ends it.
    std::optional<py::object> wait_in_gap() {
        for (;;) {
            if (flag_set("interrupt_event") || flag_set("muted")) {
                gap_open_ = false;
                return std::nullopt;
            }
            std::uint64_t seen = state_->signal.rings();
            if (auto taken = take(py::float_(0.0))) return taken;  // looked for once more at the end
            Clock::time_point now = Clock::now();
            if (interpreter_exiting()) {
                gap_open_ = false;
                return std::nullopt;
            }
            if (now >= gap_end_) {
                // The gap counts from when the consumer has nothing left to show: while
                // it still holds frames (a producer runs ahead of it), the next audio is
                // not late yet.
                if (!consumer_holds_frames()) {
                    gap_open_ = false;
                    return std::nullopt;
                }
                gap_end_ = now + gap_;
            }
            state_->signal.sleep_until(seen, std::min(gap_end_, now + kGapSlice));
        }
    }

    // Steps 3 and 4: the interrupt, then one message from the input buffer, or an idle
    // message when none comes and the consumer can take more. False: poll again.
    bool take_message() {
        if (flag_set("interrupt_event")) {
            runtime_.attr("interrupt_event").attr("clear")();
            action_played_ = false;
            gap_open_ = false;
        }
        if (gap_open_ && !gap_started_) {
            gap_started_ = true;
            gap_end_ = Clock::now() + gap_;
        }
        muted_end_of_speech_ = false;
        std::uint64_t seen = state_->signal.rings();
        std::optional<py::object> taken = take(take_timeout());
        if (!taken && gap_open_) taken = wait_in_gap();
        if (!taken) {
            if (gap_open_) return false;  // an interrupt or a mute ended the gap: step 3 again
            if (consumer_holds_frames()) {
                if (signalled_) state_->signal.sleep_until(seen, Clock::now() + kConsumerSlice);
                return false;
            }
            control_ = global("VideoControl")("message_id"_a = "IDLE");
            return true;
        }
        control_ = std::move(*taken);
        interrupt_stamps(runtime_).claim(control_);
        py::object action = control_.attr("action");
        if (truth(action)) log("debug", concat(py::str("Action: "), str_of(action)));
        if (flag_set("muted")) {
            // The dropped message's end of speech still closes the turn (end_message).
            muted_end_of_speech_ = truth(control_.attr("end_of_speech"));
            interrupt_stamps(runtime_).forget(control_);
            control_ = global("VideoControl")("message_id"_a = "MUTED");
            action_played_ = false;
            gap_open_ = false;
            return true;
        }
        follow_utterance();
        return true;
    }

    // Audio without an end of speech opens (or keeps open) an utterance, whose next
    // audio the loop then waits for before it plays idle; an end of speech closes it.
    void follow_utterance() {
        if (truth(control_.attr("end_of_speech"))) {
            gap_open_ = false;
            return;
        }
        if (control_.attr("audio").is_none()) return;
        py::object gap_ms = attr_or_none(runtime_.attr("settings"), "UTTERANCE_GAP_MS");
        double ms = gap_ms.is_none() ? 0.0 : py::float_(gap_ms).cast<double>();
        gap_open_ = std::isfinite(ms) && ms > 0.0;
        gap_started_ = false;
        gap_ = from_ms(ms);
    }

    // Steps 6 to 10: idle-action bookkeeping, the script, one action per speech turn.
    void plan_message() {
        py::object graph = runtime_.attr("video_graph");
        py::object script = graph.attr("videos_script");
        bool is_idle = truth(control_.attr("is_idle"));
        if (!is_idle) {
            idle_action_active_ = false;
        } else if (idle_action_active_ && !truth(graph.attr("frame_buffer"))) {
            script.attr("last_nonidle_frame") = curr_frame_index_;
            idle_action_active_ = false;
        }
        bool skip_script = is_idle && idle_action_active_;
        if (!truth(control_.attr("target_video")) && !truth(control_.attr("action")) && !skip_script) {
            py::object was_idle = control_.attr("is_idle");
            auto [target, action, reset] = vx::unpack<3>(script.attr("get_video_and_actions")(
                curr_frame_index_, control_.attr("emotion_preds"), "text"_a = control_.attr("text"),
                "is_idle"_a = was_idle, "settings"_a = runtime_.attr("settings")));
            control_.attr("target_video") = target;
            control_.attr("action") = action;
            if (truth(reset)) action_played_ = false;
            if (truth(was_idle) && truth(control_.attr("action"))) idle_action_active_ = true;
        }
        bool forced = truth(control_.attr("force_action"));
        if (forced && truth(control_.attr("action"))) idle_action_active_ = true;
        if (!is_idle) {
            if (action_played_ && !forced)
                control_.attr("action") = py::none();
            else if (truth(control_.attr("action")))
                action_played_ = true;
        }
    }

    // After the message's frames: its end-of-speech marker, and the turn reset that
    // follows it. A message dropped while muted resets the turn without a marker, so
    // audio held from before the mute never reaches the next utterance.
    std::optional<py::object> end_message() {
        if (runtime_.attr("video_graph").is_none()) {
            stop();
            return std::nullopt;
        }
        if (muted_end_of_speech_) {
            muted_end_of_speech_ = false;
            runtime_.attr("audio_batcher").attr("reset")();
            reset_turn();
            return std::nullopt;
        }
        py::object end_of_speech = control_.attr("end_of_speech");
        if (!truth(end_of_speech)) return std::nullopt;
        runtime_.attr("audio_batcher").attr("reset")();
        end_turn_ = true;
        return global("VideoFrame")("source_message_id"_a = control_.attr("message_id"),
                                    "end_of_speech"_a = end_of_speech);
    }

    void reset_turn() {
        curr_frame_index_ = 0;
        action_played_ = false;
        py::object graph = runtime_.attr("video_graph");
        if (graph.is_none()) return;  // torn down meanwhile: the next take ends the loop
        graph.attr("videos_script").attr("last_nonidle_frame") = 0;
        runtime_.attr("_action_debouncer").attr("reset")();
        graph.attr("next_n_frames")("num_frames"_a = 0, "on_user_speech"_a = true);
    }

    void stop() {
        debug("Stopping runtime after cleanup");
        stopped_ = true;
    }

    py::object runtime_;
    py::object out_buffer_empty_;
    std::optional<double> idle_timeout_;
    py::object state_owner_;  // keeps state_ alive
    LoopState* state_;
    bool signalled_;
    bool started_ = false;
    bool stopped_ = false;
    std::uint64_t generation_ = 0;  // of the model the last frame came from

    std::int64_t curr_frame_index_ = 0;
    bool action_played_ = false;
    bool idle_action_active_ = false;
    py::object control_;
    py::object frames_;  // process() of the current message
    bool muted_end_of_speech_ = false;
    bool advance_ = false;   // a frame went out: count it when the next item is asked for
    bool end_turn_ = false;  // the marker went out: reset the turn at the next request

    // The open utterance's wait for its next audio.
    bool gap_open_ = false;
    bool gap_started_ = false;
    Clock::duration gap_{};
    Clock::time_point gap_end_{};

    // What a take holds while it waits.
    py::object buffer_;
    py::object get_;
    py::object take_args_;
};

py::object run(py::object self, py::object out_buffer_empty, py::object idle_timeout) {
    std::optional<double> timeout;
    if (!idle_timeout.is_none()) timeout = vx::arg_seconds(idle_timeout, "run", "idle_timeout");
    return py::cast(FrameLoop(std::move(self), std::move(out_buffer_empty), timeout));
}

// Wakes a frame loop of this runtime that sleeps waiting for input or for its consumer.
// Whoever puts into the input buffer, or takes from the consumer's frame buffer, on the
// runtime's behalf calls it afterwards. Never blocks; safe from any thread.
void wake_frame_loop(py::object self) { loop_state(self).signal.ring(); }

}  // namespace

void register_frame_loop(py::module_& m) {
    register_lazy_iterator<FrameLoop>(m, "_FrameLoop");
    register_exit_hook(m);
    py::class_<SignalledTest>(m, "_SignalledTest", py::module_local())
        .def(py::init<py::object>(), py::arg("test"))
        .def("__call__", &SignalledTest::call);
}

void define_loop(py::handle cls) {
    def_method(cls, "run", &run, py::arg("out_buffer_empty") = py::none(), py::kw_only(),
               py::arg("idle_timeout") = py::none());
    def_method(cls, "_wake_frame_loop", &wake_frame_loop);
}

}  // namespace runtime
