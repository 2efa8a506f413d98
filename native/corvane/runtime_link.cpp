// corvane's C++ link to velatrix.runtime, through the table the runtime publishes
// (runtime/exports.hpp), taken once at import.
#include "corvane/bindings.hpp"
#include "runtime/exports.hpp"

namespace corvane {

namespace {
// The runtime's exported function table, set by link_runtime at import; every wrapper below
// dereferences it, so none of them may run before link_runtime has succeeded.
const runtime::Exports* exports = nullptr;

// Exported calls report failure as a negative status with a Python error already set; this turns
// that status into a C++ throw that carries the pending error.
void check(int status) {
    if (status < 0) throw py::error_already_set();
}

// Exported calls that make an object give null with the error set on failure; on success the new
// reference is taken over, not borrowed, so it is released exactly once.
py::object made(PyObject* object) {
    if (!object) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}
}  // namespace

void link_runtime() {
    // PyCapsule_Import imports the module named in the capsule's dotted path and returns the
    // stored pointer, or null with an error set.
    void* table = PyCapsule_Import(runtime::kExportsCapsule, 0);
    if (!table) throw py::error_already_set();
    exports = static_cast<const runtime::Exports*>(table);
}

void wake_frame_loop(py::handle self) { check(exports->ring_frame_loop(self.ptr())); }

void put_begins(py::handle self, py::handle control) { check(exports->put_begins(self.ptr(), control.ptr())); }

void put_ends(py::handle self, py::handle control, bool put) {
    check(exports->put_ends(self.ptr(), control.ptr(), put ? 1 : 0));
}

void check_control(py::handle control) { check(exports->check_control(control.ptr())); }

py::object checked_sample_rate(py::handle sample_rate) { return made(exports->check_sample_rate(sample_rate.ptr())); }

// The bools cross the C table as the ints 1 or 0.
py::object consumer_test(py::handle test, bool rings, py::handle stopping) {
    return made(exports->consumer_test(test.ptr(), rings ? 1 : 0, stopping.ptr()));
}

void note_frame_taken(py::handle self) { check(exports->note_frame_taken(self.ptr())); }

void add_exit_stop(void (*stop)(double seconds_left)) { check(exports->add_exit_stop(stop)); }

void record_model_path(py::handle self, py::handle path) {
    check(exports->record_model_path(self.ptr(), path.ptr()));
}

void record_data_loaded(py::handle self) { check(exports->record_data_loaded(self.ptr())); }

}  // namespace corvane
