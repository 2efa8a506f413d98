#include "runtime/exports.hpp"

#include "runtime/bindings.hpp"
#include "runtime/loop_state.hpp"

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

int add_stop(void (*stop)(double)) { return for_another_module([&] { add_exit_stop(stop); }); }

}  // namespace

void register_exports(py::module_& m) {
    static const Exports exports{&ring, &add_stop};
    m.attr("_cpp_exports") = py::capsule(&exports, kExportsCapsule);
}

}  // namespace runtime
