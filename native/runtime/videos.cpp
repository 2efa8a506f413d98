// Releasing the videos registered with a runtime's generator.
#include "runtime/bindings.hpp"

namespace runtime {

namespace {

void close_quietly(py::handle store, const char* name) {
    try {
        py::object reader = attr_or_none(store, name);
        if (truth(reader) && py::hasattr(reader, "close")) reader.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

void release_table(py::handle core) {
    py::object table = core.attr("_framiq");
    for (py::handle store : table.attr("values")()) {
        close_quietly(store, "_original_frame_reader");
        close_quietly(store, "_avatar_reader");
    }
    table.attr("clear")();
}

void release_videos(py::handle self) {
    py::object generator = attr_or_none(self, "generator");
    if (!truth(generator)) return;
    py::object core = attr_or_none(generator, "_generator");
    if (truth(core)) release_table(core);
}

}  // namespace runtime
