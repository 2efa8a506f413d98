// The producers this module started are stopped before the interpreter ends: left to
// it, a daemon producer would be unwound by pthread_exit in the middle of native work.
#include "common/args.hpp"
#include "corvane/bindings.hpp"

#include <algorithm>
#include <chrono>

namespace corvane {

namespace {

constexpr double kExitJoin = 2.0;  // seconds for all producers together

void stop_started_runtimes() {
    py::list runtimes(global("_started_runtimes"));
    py::list threads;
    for (py::handle rt : runtimes) {
        try {
            py::object thread = rt.attr("_thread");
            stop_at_exit(rt);
            if (!thread.is_none()) threads.append(thread);
        } catch (py::error_already_set& e) {
            // One runtime in a broken state must not keep the others running.
            e.discard_as_unraisable("velatrix.corvane stop at exit");
        }
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(kExitJoin);
    for (py::handle thread : threads) {
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        thread.attr("join")(std::max(left, 0.0));
    }
}

}  // namespace

void track_started(py::handle self) { global("_started_runtimes").attr("add")(self); }

void register_exit_stop(py::module_& m) {
    m.attr("_started_runtimes") = py::module_::import("weakref").attr("WeakSet")();
    py::cpp_function hook(&stop_started_runtimes, py::name("_stop_started_runtimes"));
    m.attr("_stop_started_runtimes") = hook;
    // threading's own exit hooks run before it joins the remaining threads (executor
    // workers among them, which may wait on a runtime); atexit's would run after.
    py::module_ threading = py::module_::import("threading");
    if (py::hasattr(threading, "_register_atexit"))
        threading.attr("_register_atexit")(hook);
    else
        py::module_::import("atexit").attr("register")(hook);
}

}  // namespace corvane
