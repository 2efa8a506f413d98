// velatrix.runtime: the synchronous avatar runtime Velatrix, its input buffer and its
// action debouncer.
#include "common/args.hpp"
#include "common/coro.hpp"
#include "common/module_setup.hpp"
#include "runtime/audio_calls.hpp"
#include "runtime/bind_construction.hpp"
#include "runtime/bind_control.hpp"
#include "runtime/bind_debouncer.hpp"
#include "runtime/bind_frames.hpp"
#include "runtime/bind_loop.hpp"
#include "runtime/bind_model.hpp"
#include "runtime/bind_queue.hpp"
#include "runtime/bindings.hpp"
#include "runtime/control_checks.hpp"
#include "runtime/exports.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/model_lifecycle.hpp"

namespace py = pybind11;

namespace runtime {

void document(py::module_& m);

void log_failure(const char* prefix, py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) return;
    log("error", concat(py::str(prefix), str_of(e.value())));
}

py::object make_class(py::module_& m, const char* name, py::tuple bases, py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    py::cpp_function fill([ns](py::dict body) { body.attr("update")(ns); });
    return py::module_::import("types").attr("new_class")(name, bases, py::dict(), fill);
}

// Velatrix: a plain host class whose operations come from one file per concern, added
// in the class's declaration order (hosts and tools list them as they are defined).
void register_velatrix(py::module_& m) {
    py::dict ns;
    ns["__doc__"] =
        "Synchronous avatar runtime: loads an .imx model, takes speech audio and control "
        "messages, and streams video frames whose mouth follows the speech.";
    py::object cls = make_class(m, "Velatrix", py::tuple(), ns);
    define_construction(cls);
    define_model_loading(cls);
    define_control(cls);
    define_loop(cls);
    define_frames(cls);
    define_warmup(cls);
    define_teardown(cls);
    define_lifecycle(cls);
    m.attr("Velatrix") = cls;
}

}  // namespace runtime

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
    runtime::register_message_frames(m);
    runtime::register_frame_loop(m);
    // At interpreter exit every frame loop is told to end, and waited for within a
    // budget (exit_sequence.cpp).
    runtime::register_exit_hook(m);
    runtime::register_velatrix(m);
    runtime::register_exports(m);
    runtime::document(m);  // last: every documented name exists by now
}
