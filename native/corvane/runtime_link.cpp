// corvane's C++ link to velatrix.runtime, through the table the runtime publishes
// (runtime/exports.hpp), taken once at import.
#include "corvane/bindings.hpp"
#include "runtime/exports.hpp"

namespace corvane {

namespace {
const runtime::Exports* exports = nullptr;

void check(int status) {
    if (status < 0) throw py::error_already_set();
}
}  // namespace

void link_runtime() {
    void* table = PyCapsule_Import(runtime::kExportsCapsule, 0);
    if (!table) throw py::error_already_set();
    exports = static_cast<const runtime::Exports*>(table);
}

void wake_frame_loop(py::handle self) { check(exports->ring_frame_loop(self.ptr())); }

void after_input_put(py::handle self) { check(exports->after_input_put(self.ptr())); }

void note_frame_taken(py::handle self) { check(exports->note_frame_taken(self.ptr())); }

void add_exit_stop(void (*stop)(double seconds_left)) { check(exports->add_exit_stop(stop)); }

void record_model_path(py::handle self, py::handle path) {
    check(exports->record_model_path(self.ptr(), path.ptr()));
}

void record_data_loaded(py::handle self) { check(exports->record_data_loaded(self.ptr())); }

}  // namespace corvane
