// velatrix.runtime: the synchronous avatar runtime Velatrix, its input buffer and its
// action debouncer.
#include "common/args.hpp"
#include "common/coro.hpp"
#include "runtime/bindings.hpp"
#include "runtime/iterators.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// `from module_name import name as alias`, with the host's error for a missing name.
void import_names(py::module_& m, const char* module_name,
                  const std::vector<std::pair<const char*, const char*>>& names) {
    py::module_ source = py::module_::import(module_name);
    for (const auto& [name, alias] : names) {
        if (!py::hasattr(source, name)) {
            throw py::import_error(std::string("cannot import name '") + name + "' from '" +
                                   module_name + "'");
        }
        m.attr(alias) = source.attr(name);
    }
}

}  // namespace

PYBIND11_MODULE(runtime, m) {
    vx::install_translators();
    // Every collaborator is bound here, before any class exists, and looked up again
    // among these globals at each use, so a patched name is seen.
    for (const char* name : {"asyncio", "copy", "os", "threading", "queue"})
        m.attr(name) = py::module_::import(name);
    import_names(m, "queue", {{"Empty", "Empty"}});
    import_names(m, "functools", {{"cached_property", "cached_property"}});
    import_names(m, "io", {{"BytesIO", "BytesIO"}});
    import_names(m, "pathlib", {{"Path", "Path"}});
    import_names(m, "typing", {{"Callable", "Callable"}, {"Generic", "Generic"},
                               {"TypeVar", "TypeVar"}});
    m.attr("np") = py::module_::import("numpy");
    import_names(m, "loguru", {{"logger", "logger"}});

    m.attr("audio_utils") = py::module_::import("velatrix.audio");
    import_names(m, "velatrix.api",
                 {{"AudioChunk", "AudioChunk"}, {"VideoControl", "VideoControl"},
                  {"VideoFrame", "VideoFrame"}});
    import_names(m, "velatrix.config", {{"load_settings", "load_settings"}});
    py::module_ generator = py::module_::import("velatrix.lib.generator");
    if (py::hasattr(generator, "VelatrixGenerator"))
        m.attr("VelatrixGenerator") = generator.attr("VelatrixGenerator");
    import_names(m, "velatrix.video_graph",
                 {{"FrameRef", "FrameMeta"}, {"VideoGraph", "VideoGraph"}});

    m.attr("T") = m.attr("TypeVar")("T");
    // Whether the consumer's output buffer is empty.
    m.attr("BufferEmptyCallback") =
        m.attr("Callable")[py::make_tuple(py::list(), py::type::of(py::bool_()))];

    vx::coro::register_types(m);
    runtime::set_module(m);
    runtime::register_queue(m);
    runtime::register_debouncer(m);
    runtime::register_iterators(m);
    runtime::register_velatrix(m);
}
