// velatrix.corvane: the asynchronous runtime AsyncVelatrix, an event-loop front end
// over the runtime's Velatrix, and the hand-over of Lumora models to their own runtime.
#include "common/args.hpp"
#include "common/coro.hpp"
#include "common/module_setup.hpp"
#include "corvane/bindings.hpp"
#include "corvane/frame_takers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

void register_async_velatrix(py::module_& m) {
    py::object cls = vx::make_plain_class(
        m, "AsyncVelatrix",
        "Velatrix for an event loop: coroutines load the model and push input, and run() is "
        "an asynchronous iterator of the frames a producer thread makes.",
        m.attr("Velatrix"));
    corvane::define_construction(cls);
    corvane::define_input(cls);
    corvane::define_stream(cls);
    corvane::define_producer(cls);
    corvane::define_data_loading(cls);
    m.attr("AsyncVelatrix") = cls;
}

}  // namespace

namespace corvane {
void document(pybind11::module_& m);
}

PYBIND11_MODULE(corvane, m) {
    vx::install_translators();
    vx::coro::register_types(m);
    // Host facilities and the package's names, bound at import like a module's globals;
    // every call looks them up again, so a replaced attribute is seen.
    for (const char* name : {"asyncio", "queue", "threading", "time", "typing"})
        m.attr(name) = py::module_::import(name);
    vx::import_globals(m, {
        {"concurrent.futures", {"ThreadPoolExecutor"}},
        {"pathlib", {"Path"}},
        {"loguru", {"logger"}},
        {"velatrix.api", {"VideoControl", "VideoFrame"}},
        {"velatrix.exceptions", {"LumoraModelNotSupported"}},
        {"velatrix.runtime", {"Velatrix", "BufferEmptyCallback"}},
    });
    corvane::module_globals.bind(m);
    corvane::link_runtime();

    corvane::register_model_peek(m);
    // The end-of-stream marker: one plain object, recognised by identity only.
    m.attr("_STREAM_END") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))();
    register_async_velatrix(m);
    corvane::register_exit_stop(m);
    corvane::register_frame_takers(m);
    corvane::document(m);  // last: every documented name exists by now
}
