// The frame loop: run() takes one control message at a time, keeps the speech turn's
// action state, asks the script what to play, hands each message to process() and
// ends an utterance with its marker.
#include "common/args.hpp"
#include "common/unpack.hpp"
#include "runtime/bindings.hpp"
#include "runtime/interrupt_stamps.hpp"
#include "runtime/iterators.hpp"
#include "runtime/lazy_iter.hpp"


namespace runtime {

using namespace pybind11::literals;

namespace {

void debug(const char* text) { log("debug", py::str(text)); }

class FrameLoop final : public LazyIterator {
public:
    FrameLoop(py::object runtime, py::object out_buffer_empty, std::optional<double> idle_timeout)
        : runtime_(std::move(runtime)), out_buffer_empty_(std::move(out_buffer_empty)),
          idle_timeout_(idle_timeout) {}

protected:
    std::optional<py::object> step() override {
        if (!started_) {
            if (runtime_.attr("video_graph").is_none())
                throw py::value_error("Model is not set. Call set_model() first.");
            started_ = true;
        }
        if (advance_) {
            ++curr_frame_index_;
            advance_ = false;
        }
        if (end_turn_) {
            end_turn_ = false;
            reset_turn();
        }
        for (;;) {
            if (frames_) {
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
            if (!take_message()) continue;
            if (runtime_.attr("video_graph").is_none()) {
                interrupt_stamps(runtime_).forget(control_);
                stop();
                return std::nullopt;
            }
            plan_message();
            frames_ = py::iter(runtime_.attr("process")(control_));
        }
    }

    int traverse(visitproc visit, void* arg) const override {
        for (const py::object* held : {&runtime_, &out_buffer_empty_, &control_, &frames_}) Py_VISIT(held->ptr());
        return 0;
    }

    void release() override {
        runtime_ = out_buffer_empty_ = control_ = frames_ = py::object();
    }

private:
    // One message from the input buffer, or nothing when the wait ends with Empty. The
    // call goes through the C API, so an empty poll (a thousand a second while the
    // consumer holds its frame) raises no C++ exception; a plain ThreadSafeAsyncQueue's
    // own queue is asked directly, as its get would.
    static std::optional<py::object> take(py::handle buffer, py::object wait) {
        py::object inner = inner_queue_of(buffer);
        py::object get = inner ? inner.attr("get") : buffer.attr("get");
        py::dict keywords;
        keywords["timeout"] = inner ? checked_timeout(std::move(wait)) : std::move(wait);
        PyObject* item = PyObject_Call(get.ptr(), py::tuple().ptr(), keywords.ptr());
        if (item) return py::reinterpret_steal<py::object>(item);
        if (!PyErr_ExceptionMatches(global("Empty").ptr())) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }

    // Steps 3 and 4: the interrupt, then one message from the input buffer, or an idle
    // message when none comes and the consumer can take more. False: poll again.
    bool take_message() {
        py::object interrupt = runtime_.attr("interrupt_event");
        if (truth(interrupt.attr("is_set")())) {
            interrupt.attr("clear")();
            action_played_ = false;
        }
        double timeout = idle_timeout_ ? *idle_timeout_ : 0.0;
        py::object wait = timeout != 0.0 ? py::object(py::float_(timeout)) : runtime_.attr("_idle_timeout");
        muted_end_of_speech_ = false;
        std::optional<py::object> taken = take(runtime_.attr("_input_buffer"), std::move(wait));
        if (!taken) {
            if (!out_buffer_empty_.is_none() && truth(out_buffer_empty_) && !truth(out_buffer_empty_()))
                return false;
            control_ = global("VideoControl")("message_id"_a = "IDLE");
            return true;
        }
        control_ = std::move(*taken);
        interrupt_stamps(runtime_).claim(control_);
        py::object action = control_.attr("action");
        if (truth(action)) log("debug", concat(py::str("Action: "), str_of(action)));
        if (truth(runtime_.attr("muted").attr("is_set")())) {
            // The dropped message's end of speech still closes the turn (end_message).
            muted_end_of_speech_ = truth(control_.attr("end_of_speech"));
            interrupt_stamps(runtime_).forget(control_);
            control_ = global("VideoControl")("message_id"_a = "MUTED");
            action_played_ = false;
        }
        return true;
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
    bool started_ = false;
    bool stopped_ = false;

    std::int64_t curr_frame_index_ = 0;
    bool action_played_ = false;
    bool idle_action_active_ = false;
    py::object control_;
    py::object frames_;  // process() of the current message
    bool muted_end_of_speech_ = false;
    bool advance_ = false;   // a frame went out: count it when the next item is asked for
    bool end_turn_ = false;  // the marker went out: reset the turn at the next request
};

py::object run(py::object self, py::object out_buffer_empty, py::object idle_timeout) {
    std::optional<double> timeout;
    if (!idle_timeout.is_none()) timeout = vx::arg_seconds(idle_timeout, "run", "idle_timeout");
    return py::cast(FrameLoop(std::move(self), std::move(out_buffer_empty), timeout));
}

// Wakes a frame loop of this runtime that sleeps waiting for input or for its consumer.
// Whoever puts into the input buffer, or takes from the consumer's frame buffer, on the
// runtime's behalf calls it afterwards. Never blocks; safe from any thread.
void wake_frame_loop(py::object /*self*/) {}

}  // namespace

void register_frame_loop(py::module_& m) { register_lazy_iterator<FrameLoop>(m, "_FrameLoop"); }

void define_loop(py::handle cls) {
    def_method(cls, "run", &run, py::arg("out_buffer_empty") = py::none(), py::kw_only(),
               py::arg("idle_timeout") = py::none());
    def_method(cls, "_wake_frame_loop", &wake_frame_loop);
}

}  // namespace runtime
