#include "runtime/loop_state.hpp"

#include "runtime/bindings.hpp"

#include <atomic>
#include <unordered_set>

namespace runtime {

using namespace pybind11::literals;

namespace {

constexpr const char* kName = "_loop_state";
// Seconds the exit hook waits for one runtime's frame in work.
constexpr double kExitWait = 2.0;

std::atomic<bool> exiting{false};

// Every live state; used with the GIL held only.
std::unordered_set<LoopState*>& live_states() {
    static auto* states = new std::unordered_set<LoopState*>();  // outlives every state
    return *states;
}

void on_exit() {
    exiting = true;
    py::list locks;  // made first: appending to it runs no collection that could end a state
    for (LoopState* state : live_states()) {
        state->signal.ring();
        if (PyList_Append(locks.ptr(), state->frame_lock.ptr()) != 0) throw py::error_already_set();
    }
    for (py::handle lock : locks) {
        if (truth(lock.attr("acquire")("timeout"_a = kExitWait))) lock.attr("release")();
    }
}

LoopState* from_capsule(PyObject* capsule) {
    void* state = PyCapsule_GetPointer(capsule, kName);
    if (!state) throw py::error_already_set();
    return static_cast<LoopState*>(state);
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
