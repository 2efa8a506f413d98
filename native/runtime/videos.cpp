// Releasing the videos registered with a runtime's generator.
#include "runtime/bindings.hpp"

namespace runtime {

void release_table(py::handle core) {
    py::object table = core.attr("_framiq");
    // The frame store's own closing, run on every store of the table (stand-ins too: it
    // works by attribute), quietly: a failing close does not stop the others.
    py::object close = global("_close_store");
    for (py::handle store : table.attr("values")()) close(store, py::arg("quiet") = true);
    table.attr("clear")();
}

void release_videos(py::handle self) {
    py::object generator = attr_or_none(self, "generator");
    if (!arg_truth(generator)) return;
    py::object core = attr_or_none(generator, "_generator");
    if (arg_truth(core)) release_table(core);
}

}  // namespace runtime
