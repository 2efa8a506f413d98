// What a runtime's frame loop shares with the runtime's other operations, kept per
// runtime in its instance dict:
// - the wake signal, on which a loop sleeps while it waits for input or for its
//   consumer: the input paths, interrupt, mute, stop and teardown ring it, and the
//   consumer notes each frame it takes;
// - the frame lock (a host RLock): the loop holds it while it makes one frame, and a
//   model switch and teardown take it, so no reader is closed and no model swapped
//   under a frame being made;
// - the batcher lock (a host RLock): a push into the audio batcher (with its test of
//   the message's interrupt stamp) and an interrupt's reset never interleave;
// - the model generation and the serving path, which only the model's lifecycle
//   (model_lifecycle.hpp) changes, under the frame lock;
// - the interrupt stamps of the messages put into the runtime (interrupts.hpp).
// Host locks, not C++ mutexes, because they are held across calls into Python; their
// acquire waits without the GIL. Made once per runtime, on first use.
#pragma once

#include <pybind11/pybind11.h>

#include "common/nogil.hpp"
#include "runtime/interrupts.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace runtime {
namespace py = pybind11;

class WakeSignal {
public:
    using Clock = std::chrono::steady_clock;

    // What a sleeper has seen: the rings, and the consumer's takes, since creation.
    struct Seen {
        std::uint64_t rings = 0;
        std::uint64_t takes = 0;
    };
    // Whether the consumer's takes end a sleep. A wait for input ignores them: a frame
    // taken brings no input, and the time of the last take (last_take) is all that
    // wait needs of the consumer. Every wake costs the sleeper the GIL, so a sleeper is
    // woken only by what it has work for.
    enum class Takes { wake, ignore };

    // Read before looking for work, handed to sleep_until.
    Seen seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {rings_, takes_};
    }
    // Input came, or something that ends a wait (stop, interrupt, mute, teardown, the
    // interpreter's exit). Never blocks beyond the increment; takes no GIL, calls no Python.
    void ring() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++rings_;
        }
        rung_.notify_all();
        rung_or_taken_.notify_all();
    }
    // The consumer took a frame: it had one to show until now.
    void took_frame() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++takes_;
            last_take_ = Clock::now();
        }
        rung_or_taken_.notify_all();
    }
    // When the consumer last took a frame (the clock's start when it never did).
    Clock::time_point last_take() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_take_;
    }
    // Called with the GIL held: sleeps without it until a ring (or, unless ignored, a
    // take) after `seen`, or the deadline (a thread the ending interpreter refuses the
    // GIL to stays parked here).
    void sleep_until(Seen seen, Clock::time_point deadline, Takes takes) {
        vx::NoGil released;
        std::unique_lock<std::mutex> lock(mutex_);
        if (takes == Takes::ignore) {
            rung_.wait_until(lock, deadline, [&] { return rings_ != seen.rings; });
        } else {
            rung_or_taken_.wait_until(lock, deadline,
                                      [&] { return rings_ != seen.rings || takes_ != seen.takes; });
        }
    }

private:
    mutable std::mutex mutex_;
    // Two, so that a take never wakes a sleeper that ignores takes, even for a moment.
    std::condition_variable rung_;
    std::condition_variable rung_or_taken_;
    std::uint64_t rings_ = 0;
    std::uint64_t takes_ = 0;
    Clock::time_point last_take_{};
};

struct LoopState {
    LoopState();
    ~LoopState();
    LoopState(const LoopState&) = delete;
    LoopState& operator=(const LoopState&) = delete;

    WakeSignal signal;
    py::object frame_lock;
    py::object batcher_lock;
    std::uint64_t generation = 0;  // read by the frame loop; written by the lifecycle only
    py::object serving_path;       // the path of the model now serving, or None (model_lifecycle.hpp)
    InterruptStamps stamps;
    // Frame loops of this runtime inside a step (the exit hook waits for none).
    std::atomic<int> active_steps{0};
};

// Counts a frame loop's step for the scope of it; touches no Python.
class ActiveStep {
public:
    explicit ActiveStep(LoopState& state) : state_(state) { ++state_.active_steps; }
    ~ActiveStep() { --state_.active_steps; }
    ActiveStep(const ActiveStep&) = delete;
    ActiveStep& operator=(const ActiveStep&) = delete;

private:
    LoopState& state_;
};

// Set by the exit sequence (exit_sequence.cpp) when it tells every frame loop to end:
// a loop that finds it set ends quietly at its next step.
bool interpreter_exiting();
// Registers the exit sequence (once, at the module's import).
void register_exit_hook(py::module_& m);
// Adds a stop of producer threads to the sequence's first stage; `stop` gets the
// seconds left of the budget and reports its own failures.
void add_exit_stop(void (*stop)(double seconds_left));
// Waits, within `budget`, until no frame loop is inside a step.
void wait_for_loops_to_leave(std::chrono::steady_clock::duration budget);
// Rings the wake signal of every live state.
void ring_every_loop();

// Rings the runtime's wake signal: the frame loop that sleeps waiting for input or for
// its consumer looks again.
void ring_frame_loop(py::handle runtime);
// Notes on the wake signal that the runtime's consumer took a frame: a loop that waits
// for its consumer looks again; one that waits for input only learns the time.
void note_frame_taken(py::handle runtime);

// The runtime's state, made on first use (with the GIL held).
LoopState& loop_state(py::handle runtime);
// The capsule that holds it, for a holder that must keep it alive.
py::object loop_state_owner(py::handle runtime);
// The state when it has been made, else null (teardown of a runtime that never ran).
LoopState* existing_loop_state(py::handle runtime);

}  // namespace runtime
