// The frame loop: run() takes one control message at a time, keeps the speech turn's
// action state, asks the script what to play, hands each message to process() and
// ends an utterance with its marker.
//
// Waiting for input: a take looks into the input buffer and sleeps on the runtime's
// wake signal until a message comes or the idle timeout ends. Every put through the
// runtime rings it, as do interrupt, mute, the consumer taking a frame and a producer's
// stop; the sleeps are cut into slices, so a put that did not ring is still seen.
// The slices are long: each wake takes the GIL and a turn on a core, and in a process
// of many streams, on a busy machine, those waits are what made frames late. A frame producer's stop ends any wait at once. A buffer that is not a plain
// ThreadSafeAsyncQueue is asked through its own get(timeout=...).
//
// Utterances: audio that opens an utterance is held, with the utterance's next
// messages, until the audio its first talking frame needs plus UTTERANCE_START_MARGIN_MS
// is in hand (or the utterance ends, an interrupt or a mute comes, or its audio stalls
// for the gap and the margin); idle frames play meanwhile. The first talking frame thus
// starts with that margin of slack against a consumer on a fixed clock, and jitter in
// the later audio costs no late frame. While an utterance is open the loop waits up
// to UTTERANCE_GAP_MS more for its next audio before it plays idle. When the
// consumer's test is the frame queue's own (it rings when it takes a frame) and
// reports frames still queued, the loop sleeps on the wake signal instead of polling;
// a host's own test is polled every idle timeout.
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

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

namespace runtime {

using namespace pybind11::literals;
using Clock = WakeSignal::Clock;
using vx::arg_truth;

namespace {

// Bounds of one sleep on the wake signal: a put that did not ring is still seen;
// while the consumer holds frames the loop looks again now and then even when nobody
// rings.
constexpr auto kInputSlice = std::chrono::milliseconds(50);
constexpr auto kConsumerSlice = std::chrono::milliseconds(50);

void debug(const char* text) { log("debug", py::str(text)); }

// What a frame producer hands run() as its consumer's test: the test itself; whether
// the consumer rings the runtime's wake signal whenever it takes a frame (the frame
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

// now + seconds, or the clock's end when that lies beyond it (no limit).
Clock::time_point deadline_after(std::optional<double> seconds) {
    Clock::time_point now = Clock::now();
    if (!seconds) return Clock::time_point::max();
    std::chrono::duration<double> left = Clock::time_point::max() - now;
    if (*seconds >= left.count()) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

// A number setting of the runtime in milliseconds; 0 when it is missing, not finite or
// not above 0.
double setting_ms(py::handle settings, const char* name) {
    py::object value = attr_or_none(settings, name);
    double ms = value.is_none() ? 0.0 : py::float_(value).cast<double>();
    return std::isfinite(ms) && ms > 0.0 ? ms : 0.0;
}

// Seconds of audio a message brings, or nothing when its samples cannot be counted
// without converting them (the message is then not held).
std::optional<double> seconds_of(py::handle audio) {
    py::object rate = audio.attr("sample_rate");
    if (!PyLong_Check(rate.ptr())) return std::nullopt;
    double hz = PyLong_AsDouble(rate.ptr());
    if (hz == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    py::object data = audio.attr("data");
    Py_buffer view;
    if (hz <= 0 || PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    double samples = static_cast<double>(view.len / 2);  // 16-bit samples
    PyBuffer_Release(&view);
    return samples / hz;
}

// The messages of one speech utterance as the loop sees them: closed (no audio since
// the last end), starting (its first messages held for the start margin) or open (its
// messages go to process() as they come, and the loop waits for the next one).
struct Utterance {
    enum class Stage { closed, starting, open };
    Stage stage = Stage::closed;

    // Starting: the messages held, the seconds of audio they bring, the seconds the
    // first talking frame needs (one frame period and the look-ahead), and the margin.
    std::deque<py::object> held;
    double held_seconds = 0.0;
    double first_frame_seconds = 0.0;
    double margin_seconds = 0.0;
    double frame_seconds = 0.0;
    // A start whose audio stalls (no more for the gap and the margin) is not held longer:
    // what is in hand plays, as an open utterance's audio does after such a pause.
    Clock::duration stall{};
    Clock::time_point stall_end{};

    // Open: how long to wait for the next audio, and until when, once counting.
    Clock::duration gap{};
    bool gap_counting = false;
    Clock::time_point gap_end{};

    bool waits_for_audio() const { return stage == Stage::open && gap > Clock::duration::zero(); }

    void open(Clock::duration next_gap) {
        stage = Stage::open;
        gap = next_gap;
        gap_counting = false;
    }
};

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

    int traverse(visitproc visit, void* arg) const override {
        for (const py::object* held : {&runtime_, &consumer_, &current_.control, &frames_, &state_owner_})
            Py_VISIT(held->ptr());
        for (const Message& message : due_) Py_VISIT(message.control.ptr());
        for (const py::object& message : utterance_.held) Py_VISIT(message.ptr());
        return 0;
    }

    void release() override {
        runtime_ = consumer_ = frames_ = py::object();
        current_ = Message{};
        due_.clear();
        utterance_.held.clear();
        buffer_ = inner_ = get_ = take_args_ = py::object();
        consumer_test_ = nullptr;
        state_ = nullptr;
        state_owner_ = py::object();
    }

private:
    enum class Phase { unstarted, taking, handing_out, ended };
    // What the item just handed out leaves for the next request.
    enum class AfterItem { nothing, count_frame, reset_turn };

    void begin() {
        if (runtime_.attr("video_graph").is_none())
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
            if (runtime_.attr("video_graph").is_none()) {
                stop();
                return std::nullopt;
            }
            plan_message();
            LoopMessage marked(*state_, current_.control);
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

    bool flag_set(const char* name) const { return arg_truth(runtime_.attr(name).attr("is_set")()); }

    bool stopping() const { return consumer_test_ && consumer_test_->stopping(); }

    // The interrupt (it clears the turn's action and ends the utterance), a mute that
    // ends a start hold, then the next message: one released from a hold, else one
    // from the input buffer.
    Found next_message() {
        if (flag_set("interrupt_event")) {
            runtime_.attr("interrupt_event").attr("clear")();
            plan_.action_played = false;
            close_utterance();
        } else if (utterance_.stage == Utterance::Stage::starting && flag_set("muted")) {
            close_utterance();
        }
        if (due_.empty()) {
            Found found = take_from_input();
            if (found != Found::message) return found;
        }
        current_ = std::move(due_.front());
        due_.pop_front();
        return Found::message;
    }

    // One message from the input buffer, or an idle message when none comes and the
    // consumer can take a frame. A held start whose audio has stalled is released first.
    Found take_from_input() {
        if (utterance_.stage == Utterance::Stage::starting && Clock::now() >= utterance_.stall_end) {
            release_held();
            utterance_.open(utterance_.gap);
            return Found::message;
        }
        if (utterance_.waits_for_audio() && !utterance_.gap_counting) {
            utterance_.gap_counting = true;
            utterance_.gap_end = Clock::now() + utterance_.gap;
        }
        std::uint64_t seen = state_->signal.rings();
        std::optional<py::object> taken = take(first_take_timeout());
        if (!taken && utterance_.waits_for_audio()) taken = wait_in_gap();
        if (taken) return follow(std::move(*taken));
        if (consumer_holds_frames()) {
            if (consumer_test_ && consumer_test_->rings()) state_->signal.sleep_until(seen, Clock::now() + kConsumerSlice);
            return Found::nothing;
        }
        due_.push_back({global("VideoControl")("message_id"_a = "IDLE")});
        return Found::message;
    }

    // A taken message: while muted it is dropped for a "MUTED" one; otherwise it
    // follows the utterance (held while the utterance starts, else due at once).
    Found follow(py::object control) {
        interrupt_stamps(runtime_).claim(control);
        py::object action = control.attr("action");
        if (arg_truth(action)) log("debug", concat(py::str("Action: "), str_of(action)));
        if (flag_set("muted")) {
            // The dropped message's end of speech still closes the turn (end_message).
            bool ended_speech = arg_truth(control.attr("end_of_speech"));
            interrupt_stamps(runtime_).forget(control);
            close_utterance();
            due_.push_back({global("VideoControl")("message_id"_a = "MUTED"), ended_speech});
            plan_.action_played = false;
            return Found::message;
        }
        bool ends = arg_truth(control.attr("end_of_speech"));
        py::object audio = control.attr("audio");
        bool speech = !ends && !audio.is_none();
        if (utterance_.stage == Utterance::Stage::starting) {
            utterance_.held.push_back(control);
            if (speech && holds_on(audio)) return Found::held;
            release_held();
        } else if (speech && starts_held(control, audio)) {
            return Found::held;
        } else {
            due_.push_back({std::move(control)});
        }
        // Audio keeps the utterance open (its next audio is waited for before idle);
        // an end of speech closes it.
        if (ends) {
            utterance_.stage = Utterance::Stage::closed;
        } else if (!audio.is_none()) {
            utterance_.open(from_ms(setting_ms(runtime_.attr("settings"), "UTTERANCE_GAP_MS")));
        } else if (utterance_.stage == Utterance::Stage::starting) {
            utterance_.stage = Utterance::Stage::open;  // released by a message without audio
        }
        return Found::message;
    }

    // Audio that opens an utterance is held when a start margin is set and the audio
    // falls short of what the first talking frame needs plus the margin: one frame
    // period, the look-ahead and the margin.
    bool starts_held(py::handle control, py::handle audio) {
        if (utterance_.stage != Utterance::Stage::closed) return false;
        py::object settings = runtime_.attr("settings");
        double margin = setting_ms(settings, "UTTERANCE_START_MARGIN_MS");
        if (margin <= 0.0) return false;
        std::optional<double> seconds = seconds_of(audio);
        if (!seconds) return false;
        double fps = py::float_(settings.attr("FPS")).cast<double>();
        utterance_.frame_seconds = fps > 0 ? 1.0 / fps : 0.0;
        utterance_.first_frame_seconds =
            utterance_.frame_seconds + setting_ms(settings, "AUDIO_LOOKAHEAD_MS") / 1000.0;
        utterance_.margin_seconds = margin / 1000.0;
        utterance_.held_seconds = *seconds;
        if (!short_of_margin()) return false;
        utterance_.gap = from_ms(setting_ms(settings, "UTTERANCE_GAP_MS"));
        utterance_.stall = utterance_.gap + from_ms(margin);
        utterance_.stall_end = Clock::now() + utterance_.stall;
        utterance_.stage = Utterance::Stage::starting;
        utterance_.held.assign(1, py::reinterpret_borrow<py::object>(control));
        return true;
    }

    // The utterance's next audio, added to the hold: true while still short.
    bool holds_on(py::handle audio) {
        std::optional<double> seconds = seconds_of(audio);
        if (!seconds) return false;
        utterance_.held_seconds += *seconds;
        utterance_.stall_end = Clock::now() + utterance_.stall;
        return short_of_margin();
    }

    // The first talking frame's audio must be in hand. Of the margin, a consumer that
    // still holds a frame (one that a frame producer made ahead of it) has one frame
    // period in hand already: it shows that frame before the first talking one.
    bool short_of_margin() {
        const Utterance& u = utterance_;
        // Sums of pieces' durations are not exact: a nanosecond short counts as in hand.
        constexpr double kSlack = 1e-9;
        double beyond = u.held_seconds + kSlack - u.first_frame_seconds;
        if (beyond < 0.0) return true;
        if (beyond >= u.margin_seconds) return false;
        return beyond + u.frame_seconds < u.margin_seconds || !consumer_holds_frames();
    }

    // The held messages become due, in the order they came.
    void release_held() {
        for (py::object& control : utterance_.held) due_.push_back({std::move(control)});
        utterance_.held.clear();
        utterance_.held_seconds = 0.0;
    }

    // Ended by an interrupt, a mute, a pause longer than the gap or a stop: what was
    // held goes to process() (messages taken before an interrupt are cut there), and
    // the next audio opens a new utterance.
    void close_utterance() {
        release_held();
        utterance_.stage = Utterance::Stage::closed;
    }

    // Within an open utterance: its next audio, waited for until the gap's end, or
    // nothing when the gap runs out or an interrupt, a mute or a stop ends it.
    std::optional<py::object> wait_in_gap() {
        for (;;) {
            if (flag_set("interrupt_event") || flag_set("muted") || stopping() || interpreter_exiting()) {
                close_utterance();
                return std::nullopt;
            }
            std::uint64_t seen = state_->signal.rings();
            if (auto taken = take(py::float_(0.0))) return taken;  // looked for once more at the end
            Clock::time_point now = Clock::now();
            if (now >= utterance_.gap_end) {
                // The gap counts from when the consumer has nothing left to show: while
                // it still holds frames (a producer runs ahead of it), the next audio is
                // not late yet.
                if (!consumer_holds_frames()) {
                    close_utterance();
                    return std::nullopt;
                }
                utterance_.gap_end = now + utterance_.gap;
            }
            state_->signal.sleep_until(seen, std::min(utterance_.gap_end, now + kInputSlice));
        }
    }

    // One message from the input buffer, waiting at most `timeout` seconds (None: no
    // limit), or nothing when none comes in time or a stop cuts the wait short. What
    // the wait needs is held in members (see the file's head).
    std::optional<py::object> take(py::object timeout) {
        buffer_ = runtime_.attr("_input_buffer");
        inner_ = inner_queue_of(buffer_);
        std::optional<double> seconds;
        bool own_wait = false;
        if (inner_) {
            timeout = checked_timeout(std::move(timeout));
            if (timeout.is_none()) {
                own_wait = true;
            } else if (PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr())) {
                double s = PyFloat_AsDouble(timeout.ptr());
                if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                own_wait = s >= 0.0;  // a negative one gets the queue's own error below
                seconds = s;
            }
        }
        std::optional<py::object> taken;
        if (own_wait) {
            timeout = py::object();
            taken = wait_for_message(seconds);
        } else {
            taken = get_with_timeout(std::move(timeout));
        }
        buffer_ = inner_ = py::object();
        return taken;
    }

    // The plain buffer's queue looked into at once, then after every ring (or slice)
    // until the deadline.
    std::optional<py::object> wait_for_message(std::optional<double> seconds) {
        Clock::time_point deadline = deadline_after(seconds);
        for (;;) {
            std::uint64_t seen = state_->signal.rings();
            if (auto item = take_now()) return item;
            if (stopping() || interpreter_exiting()) return std::nullopt;
            Clock::time_point now = Clock::now();
            if (now >= deadline) return std::nullopt;
            state_->signal.sleep_until(seen, std::min(deadline, now + kInputSlice));
        }
    }

    std::optional<py::object> take_now() {
        static const char* const method = "get_nowait";
        PyObject* item = PyObject_CallMethod(inner_.ptr(), method, nullptr);
        if (item) return py::reinterpret_steal<py::object>(item);
        return nothing_if_empty();
    }

    // The buffer's (or its queue's) own get(timeout=...), through the C API, so an
    // empty take raises no C++ exception.
    std::optional<py::object> get_with_timeout(py::object timeout) {
        get_ = (inner_ ? inner_ : buffer_).attr("get");
        take_args_ = py::dict("timeout"_a = timeout);
        timeout = py::object();
        PyObject* item = PyObject_Call(get_.ptr(), empty_args(), take_args_.ptr());
        get_ = take_args_ = py::object();
        if (item) return py::reinterpret_steal<py::object>(item);
        return nothing_if_empty();
    }

    static std::optional<py::object> nothing_if_empty() {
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
        if (consumer_test_) return arg_truth(consumer_test_->call());
        PyObject* result = PyObject_CallNoArgs(consumer_.ptr());
        if (!result) throw py::error_already_set();
        return arg_truth(py::reinterpret_steal<py::object>(result));
    }

    bool consumer_holds_frames() {
        return !consumer_.is_none() && arg_truth(consumer_) && !consumer_empty();
    }

    // While a start is held, a take waits no longer than until its audio counts as
    // stalled.
    py::object until_stall(py::object timeout) const {
        if (utterance_.stage != Utterance::Stage::starting) return timeout;
        double left = std::max(0.0, std::chrono::duration<double>(utterance_.stall_end - Clock::now()).count());
        if (timeout.is_none()) return py::float_(left);
        if (!PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr())) return timeout;
        double seconds = PyFloat_AsDouble(timeout.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return seconds > left ? py::float_(left) : timeout;
    }

    // Within an open utterance the wait in the gap, which every put wakes, covers an
    // idle timeout that ends before the gap does: one look is enough then. A timed wait
    // of its own would cost each message one more wake, and in a process of many
    // streams every wake waits for the GIL and for a core.
    py::object first_take_timeout() const {
        py::object timeout = until_stall(take_timeout());
        if (!utterance_.waits_for_audio()) return timeout;
        if (!PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr())) return timeout;
        double seconds = PyFloat_AsDouble(timeout.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        double left = std::chrono::duration<double>(utterance_.gap_end - Clock::now()).count();
        return seconds >= 0.0 && seconds <= left ? py::float_(0.0) : timeout;
    }

    // The run's idle timeout when it is given and not 0, else the runtime's, read anew.
    py::object take_timeout() const {
        if (idle_timeout_ && *idle_timeout_ != 0.0) return py::float_(*idle_timeout_);
        return runtime_.attr("_idle_timeout");
    }

    // Idle-action bookkeeping, the script, one action per speech turn.
    void plan_message() {
        py::object& control = current_.control;
        py::object graph = runtime_.attr("video_graph");
        py::object script = graph.attr("videos_script");
        bool is_idle = arg_truth(control.attr("is_idle"));
        if (!is_idle) {
            plan_.idle_action_active = false;
        } else if (plan_.idle_action_active && !arg_truth(graph.attr("frame_buffer"))) {
            script.attr("last_nonidle_frame") = plan_.curr_frame_index;
            plan_.idle_action_active = false;
        }
        bool skip_script = is_idle && plan_.idle_action_active;
        if (!arg_truth(control.attr("target_video")) && !arg_truth(control.attr("action")) && !skip_script) {
            py::object was_idle = control.attr("is_idle");
            auto [target, action, reset] = vx::unpack<3>(script.attr("get_video_and_actions")(
                plan_.curr_frame_index, control.attr("emotion_preds"), "text"_a = control.attr("text"),
                "is_idle"_a = was_idle, "settings"_a = runtime_.attr("settings")));
            control.attr("target_video") = target;
            control.attr("action") = action;
            if (arg_truth(reset)) plan_.action_played = false;
            if (arg_truth(was_idle) && arg_truth(control.attr("action"))) plan_.idle_action_active = true;
        }
        bool forced = arg_truth(control.attr("force_action"));
        if (forced && arg_truth(control.attr("action"))) plan_.idle_action_active = true;
        if (!is_idle) {
            if (plan_.action_played && !forced)
                control.attr("action") = py::none();
            else if (arg_truth(control.attr("action")))
                plan_.action_played = true;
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
        if (current_.muted_end_of_speech) {
            runtime_.attr("audio_batcher").attr("reset")();
            reset_turn();
            return std::nullopt;
        }
        py::object end_of_speech = current_.control.attr("end_of_speech");
        if (!arg_truth(end_of_speech)) return std::nullopt;
        runtime_.attr("audio_batcher").attr("reset")();
        after_ = AfterItem::reset_turn;
        return global("VideoFrame")("source_message_id"_a = current_.control.attr("message_id"),
                                    "end_of_speech"_a = end_of_speech);
    }

    void reset_turn() {
        plan_.curr_frame_index = 0;
        plan_.action_played = false;
        py::object graph = runtime_.attr("video_graph");
        if (graph.is_none()) return;  // torn down meanwhile: the next take ends the loop
        graph.attr("videos_script").attr("last_nonidle_frame") = 0;
        runtime_.attr("_action_debouncer").attr("reset")();
        graph.attr("next_n_frames")("num_frames"_a = 0, "on_user_speech"_a = true);
    }

    // Teardown was found: the messages taken and not yet run are dropped.
    void stop() {
        InterruptStamps& stamps = interrupt_stamps(runtime_);
        stamps.forget(current_.control);
        for (const Message& message : due_) stamps.forget(message.control);
        for (const py::object& message : utterance_.held) stamps.forget(message);
        debug("Stopping runtime after cleanup");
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
    std::deque<Message> due_;  // taken (or made) and due before the next take
    Message current_;
    py::object frames_;  // process() of the current message

    // What a take holds while it waits.
    py::object buffer_;
    py::object inner_;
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
    py::class_<ConsumerTest>(m, "_ConsumerTest", py::module_local())
        .def(py::init<py::object, bool, py::object>(), py::arg("test"), py::kw_only(),
             py::arg("rings") = false, py::arg("stopping") = py::none())
        .def("__call__", &ConsumerTest::call);
}

void define_loop(py::handle cls) {
    def_method(cls, "run", &run, py::arg("out_buffer_empty") = py::none(), py::kw_only(),
               py::arg("idle_timeout") = py::none());
    def_method(cls, "_wake_frame_loop", &wake_frame_loop);
}

}  // namespace runtime
