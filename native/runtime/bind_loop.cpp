// The frame loop: run() takes one control message at a time, keeps the speech turn's
// action state, asks the script what to play, hands each message to process() and
// ends an utterance with its marker.
//
// Waiting for input: a take (take_input, in the input buffer's module) looks into the
// input buffer and sleeps on the runtime's wake signal until a message comes or the
// idle timeout ends. Every put through the runtime rings it, as do interrupt, mute,
// cleanup() and a producer's stop; a consumer that takes a frame notes it there, which
// wakes only a loop that waits for its consumer (see WakeSignal).
//
// Utterances: the Utterance class (utterance.hpp) decides when a start is held and
// released and when an utterance closes, from what the loop hands it: the kind of
// message taken, what the batcher's next chunk still needs (the batcher alone says, by
// seconds_needed; a batcher that cannot say, one of the host's own with only push,
// flush, reset and unpad, gets no hold), whether the consumer holds a frame, and the
// clock. The loop keeps the held messages and waits: while an utterance is open it
// sleeps until the next audio or the utterance's due time, looking at its consumer
// when it wakes (a consumer that notes its takes tells when it took its last frame).
// When the consumer's test is the frame queue's own (it rings when it takes a frame)
// and reports frames still queued, the loop sleeps on the wake signal instead of
// polling; a host's own test is polled every idle timeout.
//
// A frame is made under the runtime's frame lock (loop_state.hpp); the waits are not.
// Interrupts have their own owner (interrupts.hpp): the loop consumes one per turn.
#include "common/args.hpp"
#include "common/exit_safe_ref.hpp"
#include "common/host_lock.hpp"
#include "common/unpack.hpp"
#include "runtime/bind_loop.hpp"
#include "runtime/bind_queue.hpp"
#include "runtime/bindings.hpp"
#include "runtime/collaborator_attrs.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/lazy_iter.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/model_lifecycle.hpp"
#include "runtime/utterance.hpp"
#include "runtime/velatrix_attrs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>

namespace runtime {

using namespace pybind11::literals;
using Clock = WakeSignal::Clock;

namespace {

// Bound of one sleep on the wake signal while the consumer holds frames: the loop
// looks again now and then even when nobody rings.
constexpr auto kConsumerSlice = std::chrono::milliseconds(50);
// The longest a wait for an open utterance's next audio goes without looking at a
// consumer that must be polled, or at what ends it on an input buffer served by its
// own get() (neither rings the wake signal).
constexpr auto kAudioLook = std::chrono::milliseconds(5);

// What a frame producer hands run() as its consumer's test: the test itself; whether
// the consumer notes on the runtime's wake signal every frame it takes (the frame
// queue's own test does), so that a loop finding frames still queued may sleep until
// then; and the producer's stop test, which ends the loop's waits for input at once.
class ConsumerTest {
public:
    ConsumerTest(py::object test, bool rings, py::object stopping)
        : test_(std::move(test)), rings_(rings), stopping_(std::move(stopping)) {}
    py::object call() const { return test_(); }
    bool rings() const { return rings_; }
    bool stopping() const { return !stopping_.is_none() && arg_truth(stopping_()); }

private:
    py::object test_;
    bool rings_;
    py::object stopping_;
};

Clock::duration from_ms(double ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// A number setting of the runtime in milliseconds; 0 when it is missing, not finite or
// not above 0.
double setting_ms(py::handle settings, const char* name) {
    py::object value = attr_or_none(settings, name);
    double ms = value.is_none() ? 0.0 : py::float_(value).cast<double>();
    return std::isfinite(ms) && ms > 0.0 ? ms : 0.0;
}

// A message the loop hands to process() next. A message dropped while muted is
// replaced by a "MUTED" one that still closes the turn when it ended the speech.
struct Message {
    py::object control;
    bool muted_end_of_speech = false;
};

// What looking for the next message found.
enum class Found {
    message,  // a message is due (taken, released from a hold, or made: idle, muted)
    held,     // the message taken went into the utterance's start hold
    nothing,  // nothing to hand out yet: the consumer holds frames, or a wait was cut short
};

// The turn's plan: frames since the turn began, and the action state.
struct TurnPlan {
    std::int64_t curr_frame_index = 0;
    bool action_played = false;
    bool idle_action_active = false;  // an action the script chose for idle still plays
};

class FrameLoop final : public LazyIterator {
public:
    FrameLoop(py::object runtime, py::object out_buffer_empty, std::optional<double> idle_timeout)
        : runtime_(std::move(runtime)), consumer_(std::move(out_buffer_empty)),
          idle_timeout_(idle_timeout), state_owner_(loop_state_owner(runtime_)),
          state_(&loop_state(runtime_)) {
        if (py::isinstance<ConsumerTest>(consumer_)) consumer_test_ = &py::cast<const ConsumerTest&>(consumer_);
    }

protected:
    std::optional<py::object> step() override {
        ActiveStep active(*state_);
        if (phase_ == Phase::unstarted) begin();
        settle_last_item();
        while (phase_ != Phase::ended && !interpreter_exiting()) {
            if (phase_ == Phase::taking && next_message() != Found::message) continue;
            if (auto item = hand_out()) return item;
        }
        return std::nullopt;
    }

    // A wait holds nothing here (see take_input).
    void each_ref(const std::function<void(py::object&)>& f) override {
        for (py::object* held : {&runtime_, &consumer_, &state_owner_, &frames_, &current_.control}) f(*held);
        for (auto& message : due_) f(message.control);
        for (auto& message : held_) f(message);
    }

    void release_rest() override {
        due_.clear();
        held_.clear();
        consumer_test_ = nullptr;
        state_ = nullptr;
    }

private:
    enum class Phase { unstarted, taking, handing_out, ended };
    // What the item just handed out leaves for the next request.
    enum class AfterItem { nothing, count_frame, reset_turn };

    void begin() {
        if (torn_down(runtime_))
            throw py::value_error("Model is not set. Call set_model() first.");
        generation_ = state_->generation;
        phase_ = Phase::taking;
    }

    void settle_last_item() {
        AfterItem after = after_;
        after_ = AfterItem::nothing;
        if (after == AfterItem::count_frame) {
            ++plan_.curr_frame_index;
        } else if (after == AfterItem::reset_turn) {
            vx::HostLockHold hold(state_->frame_lock);
            reset_turn();
        }
    }

    // Under the frame lock: the current message's next frame, or its marker, or
    // nothing when it has no more (the loop then looks for the next message) or the
    // loop has ended.
    std::optional<py::object> hand_out() {
        vx::HostLockHold hold(state_->frame_lock);
        if (interpreter_exiting()) return std::nullopt;
        if (state_->generation != generation_) {
            // Another model (or none) since the last frame: the idle action belonged
            // to the previous graph's script.
            generation_ = state_->generation;
            plan_.idle_action_active = false;
        }
        if (phase_ == Phase::taking) {
            if (torn_down(runtime_)) {
                stop();
                return std::nullopt;
            }
            plan_message();
            frames_ = py::iter(runtime_.attr("process")(current_.control));
            phase_ = Phase::handing_out;
        }
        PyObject* item = PyIter_Next(frames_.ptr());
        if (item) {
            after_ = AfterItem::count_frame;
            return py::reinterpret_steal<py::object>(item);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        frames_ = py::object();
        phase_ = Phase::taking;
        return end_message();
    }

    bool stopping() const { return consumer_test_ && consumer_test_->stopping(); }

    Utterance::Outside outside() const {
        Utterance::Outside now;
        now.interrupted = interrupt_pending(runtime_);
        now.muted = vx::is_set(attrs::muted(runtime_));
        now.stopping = stopping();
        now.torn_down = torn_down(runtime_);
        now.exiting = interpreter_exiting();
        return now;
    }

    bool wait_ends() const { return utterance_.ends_wait(outside()); }

    // An interrupt or a mute ended a start's wait: next_message answers it.
    bool cut_short() const {
        return utterance_.cut_by(interrupt_pending(runtime_), vx::is_set(attrs::muted(runtime_)));
    }

    // The interrupt (it clears the turn's action), whether the utterance ends (an
    // interrupt or a mute), then the next message: one released from a hold, else one
    // from the input buffer.
    Found next_message() {
        Utterance::Outside now;
        now.interrupted = consume_interrupt(runtime_);
        now.muted = vx::is_set(attrs::muted(runtime_));
        if (now.interrupted) plan_.action_played = false;
        utterance_ends(now);
        if (due_.empty()) {
            Found found = take_from_input();
            if (found != Found::message) return found;
        }
        current_ = std::move(due_.front());
        due_.pop_front();
        return Found::message;
    }

    // One message from the input buffer, or an idle message when none comes and the
    // consumer can take a frame. A held start whose audio has stalled is released
    // first; an open utterance's next audio is waited for before idle.
    Found take_from_input() {
        if (utterance_.release_stalled(Clock::now())) {
            release_held();
            return Found::message;
        }
        std::optional<py::object> taken;
        if (utterance_.awaits_audio()) {
            taken = wait_for_next_audio();
            if (!taken) return Found::nothing;
        }
        WakeSignal::Seen seen = state_->signal.seen();
        if (!taken) taken = take(take_timeout(), utterance_.take_until(), [this] { return wait_ends(); });
        if (taken) return follow(std::move(*taken));
        if (cut_short()) return Found::nothing;
        if (stopping() || torn_down(runtime_)) {
            // Both stay true, so every later wait would end at once: the loop ends
            // here, whatever the consumer says of its frames.
            stop();
            return Found::nothing;
        }
        if (consumer_holds_frames()) {
            if (consumer_notes_takes())
                state_->signal.sleep_until(seen, Clock::now() + kConsumerSlice, WakeSignal::Takes::wake);
            return Found::nothing;
        }
        due_.push_back({global("VideoControl")("message_id"_a = "IDLE")});
        return Found::message;
    }

    // Within an open utterance: its next audio, waited for until its due time (which
    // moves on while the consumer still holds frames), or nothing when that passes or
    // something ends the wait; the utterance then says whether it ends. The loop
    // sleeps until the audio comes or the due time, looking again in short slices only
    // at what cannot ring: a polled consumer, an input buffer served by its own get().
    // An interrupt is left to next_message, which takes it.
    std::optional<py::object> wait_for_next_audio() {
        utterance_.begin_wait(Clock::now());
        const bool polls = (consumer_holds_frames_at_all() && !consumer_notes_takes()) || !input_rings(runtime_);
        auto ends = [this] { return wait_ends(); };
        while (!ends()) {
            see_consumer();
            Clock::time_point now = Clock::now();
            Clock::time_point until = polls ? std::min(utterance_.audio_due(), now + kAudioLook) : utterance_.audio_due();
            // A take looks into the buffer before it sleeps: audio put just as the due
            // time comes still keeps the utterance open.
            if (auto taken = take(py::none(), until, ends)) return taken;
            // A last look at the consumer before the due time decides.
            if (Clock::now() >= utterance_.audio_due()) see_consumer();
            if (utterance_ends(outside(), Clock::now())) return std::nullopt;
        }
        utterance_ends(outside(), Clock::now());  // a stop, an interrupt or a mute ended the wait
        return std::nullopt;
    }

    // The utterance's due time moves by what the consumer held: a frame now or, for a
    // consumer that notes its takes, one until its last take.
    void see_consumer() {
        if (consumer_holds_frames())
            utterance_.consumer_held_frames(Clock::now());
        else if (consumer_notes_takes())
            utterance_.consumer_held_frames(state_->signal.last_take());
    }

    // One message from the input buffer (take_input), the timeout held where an exit
    // that ends the thread inside the wait leaves it alone.
    std::optional<py::object> take(py::object timeout, Clock::time_point until, const std::function<bool()>& ends) {
        vx::ExitSafeRef held(std::move(timeout));
        return take_input(runtime_, held.get(), until, state_->signal, ends);
    }

    // A taken message: while muted it is dropped for a "MUTED" one; otherwise it
    // follows the utterance (held while the utterance starts, else due at once).
    // Audio without samples is no speech: such a message is answered at once.
    Found follow(py::object control) {
        interrupt_stamps(runtime_).claim(control);
        py::object action = message::action(control);
        if (arg_truth(action)) log("debug", concat(py::str("Action: "), str_of(action)));
        if (vx::is_set(attrs::muted(runtime_))) {
            // The dropped message's end of speech still closes the turn (end_message).
            bool ended_speech = arg_truth(message::end_of_speech(control));
            interrupt_stamps(runtime_).forget(control);
            Utterance::Outside now;
            now.muted = true;
            utterance_ends(now);
            due_.push_back({global("VideoControl")("message_id"_a = "MUTED"), ended_speech});
            plan_.action_played = false;
            return Found::message;
        }
        Utterance::Message heard{arg_truth(message::audio(control)), arg_truth(message::end_of_speech(control))};
        auto needed = [&]() -> std::optional<double> { return seconds_needed(control); };
        auto consumer_holds = [this] { return consumer_holds_frames(); };
        if (utterance_.take(heard, pace(), Clock::now(), needed, consumer_holds) == Utterance::Verdict::held) {
            held_.push_back(std::move(control));
            return Found::held;
        }
        release_held();
        due_.push_back({std::move(control)});
        return Found::message;
    }

    // What the batcher's next chunk still needs beyond the audio of the held messages
    // and `taken`: the batcher alone says; nothing when it cannot.
    std::optional<double> seconds_needed(py::handle taken) {
        py::object ask = attr_or_none(attrs::batcher(runtime_), "seconds_needed");
        if (ask.is_none()) return std::nullopt;
        py::list pending;
        for (py::handle control : held_) {
            py::object audio = message::audio(control);
            if (!audio.is_none()) pending.append(audio);
        }
        py::object audio = message::audio(taken);
        if (!audio.is_none()) pending.append(audio);
        return py::float_(ask(pending)).cast<double>();
    }

    // The one question the loop asks whenever something may end the utterance (see
    // Utterance::ends); when it ends, what its start held is released.
    bool utterance_ends(const Utterance::Outside& now, std::optional<Clock::time_point> empty_wait = std::nullopt) {
        if (!utterance_.ends(now, empty_wait)) return false;
        release_held();
        return true;
    }

    // The held messages become due, in the order they came: when the start is
    // released, or when the utterance ends (messages taken before an interrupt are cut
    // in process()).
    void release_held() {
        for (py::object& control : held_) due_.push_back({std::move(control)});
        held_.clear();
    }

    // The consumer's test, through the C API (no temporaries live across the call).
    bool consumer_empty() {
        if (consumer_test_) return arg_truth(consumer_test_->call());
        PyObject* result = PyObject_CallNoArgs(consumer_.ptr());
        if (!result) throw py::error_already_set();
        return arg_truth(py::reinterpret_steal<py::object>(result));
    }

    // Whether there is a consumer whose frames the loop asks about.
    bool consumer_holds_frames_at_all() const { return !consumer_.is_none() && arg_truth(consumer_); }

    bool consumer_holds_frames() { return consumer_holds_frames_at_all() && !consumer_empty(); }

    // Whether the consumer notes each frame it takes on the wake signal (the frame
    // queue's own test does), so that the loop may sleep until then instead of polling.
    bool consumer_notes_takes() const { return consumer_test_ && consumer_test_->rings(); }

    Utterance::Pace pace() const {
        py::object settings = attrs::settings(runtime_);
        double fps = py::float_(setting::fps(settings)).cast<double>();
        return {from_ms(setting_ms(settings, "UTTERANCE_GAP_MS")), from_ms(fps > 0 ? 1000.0 / fps : 0.0),
                from_ms(setting_ms(settings, "UTTERANCE_START_MARGIN_MS"))};
    }

    // The run's idle timeout when it is given and not 0, else the runtime's, read anew.
    py::object take_timeout() const {
        if (idle_timeout_ && *idle_timeout_ != 0.0) return py::float_(*idle_timeout_);
        return attrs::idle_timeout(runtime_);
    }

    // Idle-action bookkeeping, the script, one action per speech turn.
    void plan_message() {
        py::object& control = current_.control;
        py::object graph = attrs::video_graph(runtime_);
        py::object script = graph::script(graph);
        bool is_idle = arg_truth(message::is_idle(control));
        if (!is_idle) {
            plan_.idle_action_active = false;
        } else if (plan_.idle_action_active && !arg_truth(graph.attr("frame_buffer"))) {
            script.attr("last_nonidle_frame") = plan_.curr_frame_index;
            plan_.idle_action_active = false;
        }
        bool skip_script = is_idle && plan_.idle_action_active;
        if (!arg_truth(message::target_video(control)) && !arg_truth(message::action(control)) && !skip_script) {
            py::object was_idle = message::is_idle(control);
            auto [target, action, reset] = vx::unpack<3>(script.attr("get_video_and_actions")(
                plan_.curr_frame_index, control.attr("emotion_preds"), "text"_a = control.attr("text"),
                "is_idle"_a = was_idle, "settings"_a = attrs::settings(runtime_)));
            control.attr(message::kTargetVideo) = target;
            control.attr(message::kAction) = action;
            if (arg_truth(reset)) plan_.action_played = false;
            if (arg_truth(was_idle) && arg_truth(message::action(control))) plan_.idle_action_active = true;
        }
        bool forced = arg_truth(message::force_action(control));
        if (forced && arg_truth(message::action(control))) plan_.idle_action_active = true;
        if (!is_idle) {
            if (plan_.action_played && !forced)
                control.attr(message::kAction) = py::none();
            else if (arg_truth(message::action(control)))
                plan_.action_played = true;
        }
    }

    // After the message's frames: its end-of-speech marker, and the turn reset that
    // follows it. A message dropped while muted resets the turn without a marker, so
    // audio held from before the mute never reaches the next utterance.
    std::optional<py::object> end_message() {
        if (torn_down(runtime_)) {
            stop();
            return std::nullopt;
        }
        if (current_.muted_end_of_speech) {
            attrs::batcher(runtime_).attr("reset")();
            reset_turn();
            return std::nullopt;
        }
        py::object end_of_speech = message::end_of_speech(current_.control);
        if (!arg_truth(end_of_speech)) return std::nullopt;
        attrs::batcher(runtime_).attr("reset")();
        after_ = AfterItem::reset_turn;
        return global("VideoFrame")("source_message_id"_a = message::message_id(current_.control),
                                    "end_of_speech"_a = end_of_speech);
    }

    void reset_turn() {
        plan_.curr_frame_index = 0;
        plan_.action_played = false;
        py::object graph = attrs::video_graph(runtime_);
        if (graph.is_none()) return;  // torn down meanwhile: the next take ends the loop
        graph::script(graph).attr("last_nonidle_frame") = 0;
        attrs::action_debouncer(runtime_).attr("reset")();
        graph.attr("next_n_frames")("num_frames"_a = 0, "on_user_speech"_a = true);
    }

    // Teardown (or the producer's stop) was found: the messages taken and not yet run
    // are dropped.
    void stop() {
        InterruptStamps& stamps = interrupt_stamps(runtime_);
        stamps.forget(current_.control);
        for (const Message& message : due_) stamps.forget(message.control);
        for (const py::object& message : held_) stamps.forget(message);
        if (torn_down(runtime_)) log("debug", py::str("Stopping runtime after cleanup"));
        phase_ = Phase::ended;
    }

    py::object runtime_;
    py::object consumer_;  // out_buffer_empty
    const ConsumerTest* consumer_test_ = nullptr;  // consumer_ when it is one
    std::optional<double> idle_timeout_;
    py::object state_owner_;  // keeps state_ alive
    LoopState* state_;

    Phase phase_ = Phase::unstarted;
    AfterItem after_ = AfterItem::nothing;
    std::uint64_t generation_ = 0;  // of the model the last frame came from
    TurnPlan plan_;
    Utterance utterance_;
    std::deque<py::object> held_;  // a starting utterance's messages, in the order they came
    std::deque<Message> due_;  // taken (or made) and due before the next take
    Message current_;
    py::object frames_;  // process() of the current message
};

py::object run(py::object self, py::object out_buffer_empty, py::object idle_timeout) {
    std::optional<double> timeout;
    if (!idle_timeout.is_none()) timeout = vx::arg_seconds(idle_timeout, "run", "idle_timeout");
    return py::cast(FrameLoop(std::move(self), std::move(out_buffer_empty), timeout));
}

}  // namespace

py::object consumer_test(py::object test, bool rings, py::object stopping) {
    return py::cast(ConsumerTest(std::move(test), rings, std::move(stopping)));
}

void register_frame_loop(py::module_& m) {
    register_lazy_iterator<FrameLoop>(m, "_FrameLoop");
    py::class_<ConsumerTest>(m, "_ConsumerTest", py::module_local())
        .def(py::init<py::object, bool, py::object>(), py::arg("test"), py::kw_only(),
             py::arg("rings") = false, py::arg("stopping") = py::none())
        .def("__call__", &ConsumerTest::call);
}

void define_loop(py::handle cls) {
    def_method(cls, "run", &run, py::arg("out_buffer_empty") = py::none(), py::kw_only(),
               py::arg("idle_timeout") = py::none());
}

}  // namespace runtime
