#include "runtime/loop_state.hpp"

#include "runtime/bindings.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_set>

namespace runtime {

namespace {

constexpr const char* kName = "_loop_state";
// Seconds the exit hook waits for the frame loops to leave their steps.
constexpr auto kExitWait = std::chrono::seconds(2);
constexpr auto kExitPoll = std::chrono::milliseconds(1);

std::atomic<bool> exiting{false};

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

// Tells every frame loop to end, rings the sleeping ones, and waits (bounded) until
// none is inside a step any more: a frame in work is finished, a wait ends at its ring
// or its timeout, and the loop returns to its host's code.
void on_exit() {
    exiting = true;
    for (LoopState* state : live_states()) state->signal.ring();
    auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (any_step_active() && std::chrono::steady_clock::now() < deadline) {
        vx::NoGil released;
        std::this_thread::sleep_for(kExitPoll);
    }
}

}  // namespace

LoopState::LoopState() { live_states().insert(this); }
LoopState::~LoopState() { live_states().erase(this); }

bool interpreter_exiting() { return exiting; }

void register_exit_hook(py::module_& m) {
    py::cpp_function hook(&on_exit, py::name("_end_frame_loops"));
    m.attr("_end_frame_loops") = hook;
    py::module_::import("atexit").attr("register")(hook);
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

}  // namespace runtime
