/*
 * Checks and converts what a binding receives, and raises the interpreter's own error kinds. Each
 * arg_ function tests the exact built-in type before converting, so a refusal goes through
 * type_error before any work. The raise_ functions set the interpreter's error and throw
 * py::error_already_set, which pybind11 passes on unchanged; install_translators does the same for
 * the core's os_error and key_error.
 */
#include "common/args.hpp"

#include "common/errors.hpp"

#include <cmath>
#include <cstring>

namespace vx {

void type_error(const char* where, const char* name, const char* expected, py::handle given,
                PyTypeObject* exact) {
    std::string msg = std::string(where) + "() argument '" + name + "' must be " + expected +
                      ", not " + Py_TYPE(given.ptr())->tp_name;
    // Callers get here only after an exact-type test failed, so an object that still passes
    // PyObject_TypeCheck against `exact` is an instance of a subclass, which earns the note.
    if (exact && PyObject_TypeCheck(given.ptr(), exact))
        msg += " (subclasses of built-in types are rejected)";
    throw py::type_error(msg);
}

std::string arg_str(py::handle obj, const char* where, const char* name) {
    // Called only for its type check; the borrowed str it returns is discarded.
    arg_pystr(obj, where, name);
    Py_ssize_t size = 0;
    // The explicit size keeps any embedded NUL in the result, which arg_path depends on; a null
    // return means an encoding error such as a lone surrogate is already set.
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

py::str arg_pystr(py::handle obj, const char* where, const char* name) {
    if (!PyUnicode_CheckExact(obj.ptr())) type_error(where, name, "str", obj, &PyUnicode_Type);
    return py::reinterpret_borrow<py::str>(obj);
}

std::optional<std::string> arg_opt_str(py::handle obj, const char* where, const char* name) {
    if (obj.is_none()) return std::nullopt;
    if (!PyUnicode_CheckExact(obj.ptr())) type_error(where, name, "str or None", obj, &PyUnicode_Type);
    return arg_str(obj, where, name);
}

std::string arg_path(py::handle obj, const char* where, const char* name) {
    std::string path = arg_str(obj, where, name);
    if (path.find('\0') != std::string::npos) raise_value_error("embedded null byte");
    return path;
}

py::bytes arg_bytes(py::handle obj, const char* where, const char* name) {
    if (!PyBytes_CheckExact(obj.ptr())) type_error(where, name, "bytes", obj, &PyBytes_Type);
    return py::reinterpret_borrow<py::bytes>(obj);
}

py::int_ arg_pyint(py::handle obj, const char* where, const char* name) {
    PyObject* o = obj.ptr();
    if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::int_>(obj);
    // A bool passes through PyLong_Check; str, bytes and bytearray are refused without asking
    // numbers.Number, and any other object, such as a class registered with that ABC, is accepted
    // only if isinstance says so.
    bool number = PyLong_Check(o) || PyIndex_Check(o) || PyFloat_Check(o);
    if (!number && !PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o)) {
        py::object number_abc = py::module_::import("numbers").attr("Number");
        int is = PyObject_IsInstance(o, number_abc.ptr());
        if (is < 0) throw py::error_already_set();
        number = is == 1;
    }
    if (!number) type_error(where, name, "int", obj);
    // int() of the value: a bool becomes a plain 0 or 1, a float is cut toward zero.
    PyObject* converted = PyIndex_Check(o) ? PyNumber_Index(o) : PyNumber_Long(o);
    if (!converted) throw py::error_already_set();
    // The first conversion can hand back an int subclass, a bool for example, so a second int()
    // makes it exact and the intermediate reference is dropped.
    if (!PyLong_CheckExact(converted)) {
        PyObject* plain = PyNumber_Long(converted);
        Py_DECREF(converted);
        if (!plain) throw py::error_already_set();
        converted = plain;
    }
    return py::reinterpret_steal<py::int_>(converted);
}

std::int64_t arg_int(py::handle obj, const char* where, const char* name) {
    py::int_ as_int = arg_pyint(obj, where, name);
    long long value = PyLong_AsLongLong(as_int.ptr());  // OverflowError past 64 bits
    // -1 is also a valid value, so only a pending error marks a failure.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

double arg_seconds(py::handle obj, const char* where, const char* name) {
    PyObject* o = obj.ptr();
    double seconds = -1.0;
    // Text is refused up front; for anything else PyFloat_AsDouble returns -1.0 with an error set
    // when it cannot convert.
    bool text = PyUnicode_Check(o) || PyBytes_Check(o);
    if (!text) seconds = PyFloat_AsDouble(o);
    if (seconds == -1.0 && (text || PyErr_Occurred())) {
        // Errors other than TypeError, such as the OverflowError of an int too large for a double,
        // propagate as they are; a TypeError is replaced by the boundary's own message.
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        type_error(where, name, "float", obj);
    }
    // NaN needs its own test since it compares false with 0; a genuine -1.0 that got past the
    // check above is refused here as negative.
    if (std::isnan(seconds) || seconds < 0) {
        throw py::value_error(std::string(where) + "() argument '" + name +
                              "' must be a number of seconds, 0 or more, not " +
                              std::string(py::repr(py::float_(seconds))));
    }
    return seconds;
}

bool arg_truth(py::handle obj) {
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

py::dict arg_dict(py::handle obj, const char* where, const char* name) {
    if (!PyDict_CheckExact(obj.ptr())) type_error(where, name, "dict", obj, &PyDict_Type);
    return py::reinterpret_borrow<py::dict>(obj);
}

bool is_bytes_buffer(py::handle obj) {
    // io.BytesIO is imported on the first call and its reference released into a static, so it is
    // kept for the life of the process.
    static PyObject* bytes_io =
        py::object(py::module_::import("io").attr("BytesIO")).release().ptr();
    int result = PyObject_IsInstance(obj.ptr(), bytes_io);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::list arg_list(py::handle obj, const char* where, const char* name) {
    if (!PyList_CheckExact(obj.ptr())) type_error(where, name, "list", obj, &PyList_Type);
    return py::reinterpret_borrow<py::list>(obj);
}

std::string_view view(const py::bytes& b) {
    return std::string_view(PyBytes_AS_STRING(b.ptr()),
                            static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

void raise_os_error(int err, const std::string& filename) {
    py::str name(filename);
    // PyErr_SetFromErrnoWithFilenameObject reads errno, so the code is stored there first; the
    // interpreter picks the OSError subclass from it, FileNotFoundError for ENOENT.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

void raise_key_error(py::handle key) {
    // A one-element tuple keeps a tuple key from being unpacked into KeyError's args.
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(key));
    PyErr_SetObject(PyExc_KeyError, args.ptr());
    throw py::error_already_set();
}

void raise_struct_error(const std::string& message) {
    py::object error = py::module_::import("struct").attr("error");
    PyErr_SetString(error.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_value_error(const std::string& message) { throw py::value_error(message); }

void install_translators() {
    // An exception that neither catch clause matches leaves the lambda, and pybind11 then tries
    // its other translators.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const os_error& e) {
            py::str name(e.filename());
            errno = e.err();
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        } catch (const key_error& e) {
            // The key is made a str object and wrapped in a one-element tuple, as raise_key_error
            // does.
            py::str key(e.key());
            py::tuple args = py::make_tuple(key);
            PyErr_SetObject(PyExc_KeyError, args.ptr());
        }
    });
}

}  // namespace vx
