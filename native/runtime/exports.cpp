#include "runtime/exports.hpp"

#include "runtime/bindings.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/model_lifecycle.hpp"

#include <exception>

namespace runtime {

namespace {

// Runs a call for another module: a failure becomes the Python error set and -1.
template <class Call>
int for_another_module(Call&& call) {
    try {
        call();
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

int ring(PyObject* runtime) { return for_another_module([&] { ring_frame_loop(runtime); }); }

int frame_taken(PyObject* runtime) { return for_another_module([&] { note_frame_taken(runtime); }); }

int input_put(PyObject* runtime) { return for_another_module([&] { after_input_put(runtime); }); }

int add_stop(void (*stop)(double)) { return for_another_module([&] { add_exit_stop(stop); }); }

int record_model_path(PyObject* runtime, PyObject* path) {
    return for_another_module([&] { record_path(runtime, path); });
}

int record_data_loaded(PyObject* runtime) {
    return for_another_module([&] { record_loaded(runtime, true); });
}

}  // namespace

void register_exports(py::module_& m) {
    static const Exports exports{&ring, &frame_taken, &input_put, &add_stop, &record_model_path, &record_data_loaded};
    m.attr("_cpp_exports") = py::capsule(&exports, kExportsCapsule);
}

}  // namespace runtime
