// velatrix.runtime: the synchronous avatar runtime Velatrix, its input buffer and its
// action debouncer.
#include "common/args.hpp"
#include "common/coro.hpp"
#include "common/module_globals.hpp"
#include "runtime/bindings.hpp"
#include "runtime/control_checks.hpp"
#include "runtime/iterators.hpp"
#include "runtime/loop_state.hpp"

namespace py = pybind11;

namespace runtime {
void document(pybind11::module_& m);
}

PYBIND11_MODULE(runtime, m) {
    vx::install_translators();
    // Every collaborator is bound here, before any class exists, and looked up again
    // among these globals at each use, so a patched name is seen.
    for (const char* name : {"asyncio", "copy", "os", "threading", "queue"})
        m.attr(name) = py::module_::import(name);
    vx::import_globals(m, {
        {"queue", {"Empty"}},
        {"functools", {"cached_property"}},
        {"io", {"BytesIO"}},
        {"pathlib", {"Path"}},
        {"typing", {"Callable", "Generic", "TypeVar"}},
        {"loguru", {"logger"}},
        {"velatrix.api", {"AudioChunk", "VideoControl", "VideoFrame"}},
        {"velatrix.config", {"load_settings"}},
        {"velatrix.lib.generator", {"VelatrixGenerator"}},
        {"velatrix.video_graph", {"VideoGraph"}},
    });
    m.attr("np") = py::module_::import("numpy");
    m.attr("audio_utils") = py::module_::import("velatrix.audio");
    runtime::bind_own_audio(m);
    m.attr("FrameMeta") = py::module_::import("velatrix.video_graph").attr("FrameRef");
    // The generator's own class, whose operations a model switch and teardown run on the
    // runtime's generator; bound now, as a runtime's finaliser may run when the
    // interpreter no longer imports, and apart from the patchable VelatrixGenerator.
    m.attr("_generator_class") = py::module_::import("velatrix.lib.generator").attr("VelatrixGenerator");

    m.attr("T") = m.attr("TypeVar")("T");
    // Whether the consumer's output buffer is empty.
    m.attr("BufferEmptyCallback") =
        m.attr("Callable")[py::make_tuple(py::list(), py::type::of(py::bool_()))];

    vx::coro::register_types(m);
    runtime::module_globals.bind(m);
    runtime::register_queue(m);
    runtime::register_debouncer(m);
    runtime::register_iterators(m);
    // At interpreter exit every frame loop is told to end, and waited for within a
    // budget (exit_sequence.cpp).
    runtime::register_exit_hook(m);
    runtime::register_velatrix(m);
    runtime::register_exports(m);
    runtime::document(m);  // last: every documented name exists by now
}
