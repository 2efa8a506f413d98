// What happens at interpreter exit, in order, within one time budget.
//
// A host may leave without stopping anything. The threads we started, and the frame
// loops running on the host's own threads, are ended by us before the interpreter
// ends them: a thread it ends unwinds through our frames without the GIL (see
// common/nogil.hpp and common/exit_safe_ref.hpp for how that unwind stays harmless).
//
// 1. threading's exit hooks, which run before the interpreter joins the non-daemon
//    threads: the producer threads (velatrix.corvane adds their stop) are asked to
//    stop, the waits that depend on them are released, and they are joined within the
//    budget. threading runs the hooks registered last first; this one is registered
//    when the first stop is added, after the module that adds it has imported
//    concurrent.futures, so it also runs before that module joins its executor
//    workers (which may be waiting on a producer).
// 2. atexit's hooks, after the non-daemon threads are joined (a host that keeps one
//    running keeps its loop running, as the host asked): every frame loop is told to
//    end, the sleeping ones are rung, and the hook waits, within what is left of the
//    budget, until no loop is inside a step. A loop then makes no frame and calls no
//    Python from its waits when the interpreter ends the daemon threads.
// 3. The interpreter ends the daemon threads still running.
//
// The budget counts our own waits only, for both stages together; the joins of the
// host's non-daemon threads between them are the host's.
#include "runtime/bindings.hpp"
#include "runtime/loop_state.hpp"

#include <atomic>
#include <chrono>
#include <vector>

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kExitBudget = std::chrono::seconds(2);

std::atomic<bool> exiting{false};
// What the stages have spent of the budget; the stages run with the GIL held.
Clock::duration spent{};
std::vector<void (*)(double)>& producer_stops() {
    static auto* stops = new std::vector<void (*)(double)>();  // lives to the process's end
    return *stops;
}

Clock::duration left() { return spent < kExitBudget ? kExitBudget - spent : Clock::duration::zero(); }

template <class Stage>
void within_budget(Stage&& stage) {
    Clock::time_point began = Clock::now();
    stage();
    spent += Clock::now() - began;
}

void stop_producers() {
    within_budget([] {
        for (auto stop : producer_stops()) stop(std::chrono::duration<double>(left()).count());
    });
}

void end_frame_loops() {
    exiting = true;
    ring_every_loop();
    within_budget([] { wait_for_loops_to_leave(left()); });
}

}  // namespace

bool interpreter_exiting() { return exiting; }

void register_exit_hook(py::module_&) {
    py::module_::import("atexit").attr("register")(
        py::cpp_function(&end_frame_loops, py::name("_end_frame_loops")));
}

void add_exit_stop(void (*stop)(double)) {
    if (producer_stops().empty()) {
        py::module_ threading = py::module_::import("threading");
        py::cpp_function hook(&stop_producers, py::name("_stop_producers"));
        if (py::hasattr(threading, "_register_atexit"))
            threading.attr("_register_atexit")(hook);
        else
            py::module_::import("atexit").attr("register")(hook);
    }
    producer_stops().push_back(stop);
}

}  // namespace runtime
