#include "runtime/loop_state.hpp"

#include "runtime/bindings.hpp"

#include <chrono>
#include <thread>
#include <unordered_set>

namespace runtime {

namespace {

constexpr const char* kName = "_loop_state";
constexpr auto kLeavePoll = std::chrono::milliseconds(1);

// Every live state; used with the GIL held only.
std::unordered_set<LoopState*>& live_states() {
    static auto* states = new std::unordered_set<LoopState*>();  // outlives every state
    return *states;
}

bool any_step_active() {
    for (LoopState* state : live_states())
        if (state->active_steps > 0) return true;
    return false;
}

LoopState* from_capsule(PyObject* capsule) {
    void* state = PyCapsule_GetPointer(capsule, kName);
    if (!state) throw py::error_already_set();
    return static_cast<LoopState*>(state);
}

}  // namespace

LoopState::LoopState() { live_states().insert(this); }
LoopState::~LoopState() { live_states().erase(this); }

void ring_every_loop() {
    for (LoopState* state : live_states()) state->signal.ring();
}

// A frame in work is finished, a wait ends at its ring or its timeout, and the loop
// returns to its host's code; the GIL is let go between looks.
void wait_for_loops_to_leave(std::chrono::steady_clock::duration budget) {
    auto deadline = std::chrono::steady_clock::now() + budget;
    while (any_step_active() && std::chrono::steady_clock::now() < deadline) {
        vx::NoGil released;
        std::this_thread::sleep_for(kLeavePoll);
    }
}

py::object loop_state_owner(py::handle runtime) {
    py::dict attrs = runtime.attr("__dict__");
    py::str key(kName);
    if (PyObject* held = PyDict_GetItemWithError(attrs.ptr(), key.ptr()))
        return py::reinterpret_borrow<py::object>(held);
    if (PyErr_Occurred()) throw py::error_already_set();
    auto fresh = std::make_unique<LoopState>();
    py::object rlock = global("threading").attr("RLock");
    fresh->frame_lock = rlock();
    fresh->batcher_lock = rlock();
    fresh->serving_path = py::none();
    py::capsule owner(fresh.get(), kName, [](PyObject* capsule) {
        delete static_cast<LoopState*>(PyCapsule_GetPointer(capsule, kName));
    });
    fresh.release();
    // setdefault is one step under the GIL: two threads asking first share one state.
    PyObject* held = PyDict_SetDefault(attrs.ptr(), key.ptr(), owner.ptr());
    if (!held) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(held);
}

LoopState& loop_state(py::handle runtime) { return *from_capsule(loop_state_owner(runtime).ptr()); }

LoopState* existing_loop_state(py::handle runtime) {
    py::object attrs = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(runtime.ptr(), nullptr));
    if (!attrs) throw py::error_already_set();
    PyObject* held = PyDict_GetItemString(attrs.ptr(), kName);
    return held ? from_capsule(held) : nullptr;
}

InterruptStamps& interrupt_stamps(py::handle runtime) { return loop_state(runtime).stamps; }

void ring_frame_loop(py::handle runtime) { loop_state(runtime).signal.ring(); }

void note_frame_taken(py::handle runtime) { loop_state(runtime).signal.took_frame(); }

}  // namespace runtime
