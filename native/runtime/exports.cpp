/*
 * Wraps the runtime's operations as plain C functions and publishes a table of their addresses on
 * the module as a named capsule, so other extension modules can call them without any C++
 * exception crossing between modules. Each wrapper sends its call through for_another_module,
 * which turns a pybind11 or standard exception into the current Python error and returns -1.
 * made_for_another_module does the same for calls that make an object, returning a new reference
 * or null.
 */
#include "runtime/exports.hpp"

#include "runtime/bindings.hpp"
#include "runtime/control_checks.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/model_lifecycle.hpp"
#include "runtime/bind_control.hpp"
#include "runtime/bind_loop.hpp"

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
        // The caught object holds the fetched Python error; restore makes it current again, for
        // the caller to see.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

// The same for a call that makes an object: a new reference, or null.
template <class Call>
PyObject* made_for_another_module(Call&& call) {
    py::object made;
    // release hands the reference to the caller; on failure `made` stays empty and null is
    // returned with the error set.
    return for_another_module([&] { made = call(); }) == 0 ? made.release().ptr() : nullptr;
}

int ring(PyObject* runtime) { return for_another_module([&] { ring_frame_loop(runtime); }); }

int frame_taken(PyObject* runtime) { return for_another_module([&] { note_frame_taken(runtime); }); }

int begin_put(PyObject* runtime, PyObject* control) {
    return for_another_module([&] { put_begins(runtime, control); });
}

int end_put(PyObject* runtime, PyObject* control, int put) {
    // Any nonzero `put` counts as a put that succeeded.
    return for_another_module([&] { put_ends(runtime, control, put != 0); });
}

int control_check(PyObject* control) { return for_another_module([&] { check_control(control, "push"); }); }

PyObject* sample_rate_check(PyObject* sample_rate) {
    return made_for_another_module([&] { return checked_push_rate(sample_rate); });
}

PyObject* make_consumer_test(PyObject* test, int rings, PyObject* stopping) {
    return made_for_another_module([&] {
        // Borrowed: the caller keeps its own references, and the resulting object takes its own.
        return consumer_test(py::reinterpret_borrow<py::object>(test), rings != 0,
                             py::reinterpret_borrow<py::object>(stopping));
    });
}

int add_stop(void (*stop)(double)) { return for_another_module([&] { add_exit_stop(stop); }); }

int record_model_path(PyObject* runtime, PyObject* path) {
    return for_another_module([&] { record_path(runtime, path); });
}

int record_data_loaded(PyObject* runtime) {
    return for_another_module([&] { record_loaded(runtime, true); });
}

}  // namespace

void register_exports(py::module_& m) {
    // The initializers must follow the order of Exports' members; static storage keeps the table
    // alive after this returns.
    static const Exports exports{&ring,          &frame_taken,       &begin_put,
                                 &end_put,       &control_check,     &sample_rate_check,
                                 &make_consumer_test, &add_stop,     &record_model_path,
                                 &record_data_loaded};
    // The capsule gets no destructor, because the table it points at is static.
    m.attr("_cpp_exports") = py::capsule(&exports, kExportsCapsule);
}

}  // namespace runtime
