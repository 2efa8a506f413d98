// corvane's stage of the exit sequence (runtime/exit_sequence.cpp says when it runs):
// the producers this module started are stopped before the interpreter ends them; left
// to it, a daemon producer would be unwound by pthread_exit in the middle of native work.
#include "common/args.hpp"
#include "corvane/async_velatrix_attrs.hpp"
#include "corvane/bindings.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

namespace corvane {

namespace {

// Asks every started producer to stop, then joins them within `seconds` together.
void stop_started_runtimes(double seconds) {
    try {
        py::list runtimes(global("_started_runtimes"));
        py::list threads;
        for (py::handle rt : runtimes) {
            try {
                py::object thread = attrs::thread(rt);
                stop_at_exit(rt);
                if (!thread.is_none()) threads.append(thread);
            } catch (py::error_already_set& e) {
                // One runtime in a broken state must not keep the others running.
                e.discard_as_unraisable("velatrix.corvane stop at exit");
            }
        }
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::duration<double>(seconds);
        for (py::handle thread : threads) {
            double left = std::chrono::duration<double>(deadline - clock::now()).count();
            thread.attr("join")(std::max(left, 0.0));
        }
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("velatrix.corvane stop at exit");
    } catch (const std::exception&) {
        // Called from the runtime's module: nothing may cross back but a return.
    }
}

}  // namespace

void track_started(py::handle self) { global("_started_runtimes").attr("add")(self); }

void register_exit_stop(py::module_& m) {
    m.attr("_started_runtimes") = py::module_::import("weakref").attr("WeakSet")();
    add_exit_stop(&stop_started_runtimes);
}

}  // namespace corvane
