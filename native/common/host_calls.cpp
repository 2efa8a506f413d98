/*
 * Wraps host comparisons, type tests, str/repr, text joining and raising so that every failure the
 * host reports surfaces as py::error_already_set.
 */
#include "common/host_calls.hpp"

#include "common/args.hpp"

namespace vx {

bool equals(py::handle a, py::handle b) {
    // The call returns -1 on error, 0 or 1 otherwise, so only 1 counts as equal.
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_instance(py::handle obj, py::handle cls) {
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_set(py::handle event) { return arg_truth(event.attr("is_set")()); }

py::str str_of(py::handle obj) {
    PyObject* text = PyObject_Str(obj.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str repr_of(py::handle obj) {
    PyObject* text = PyObject_Repr(obj.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

namespace detail {
py::str concat(std::initializer_list<py::handle> pieces) {
    // The pieces go into one tuple for PyUnicode_Join; a piece that is not a str makes the join
    // fail with the host's TypeError.
    py::tuple parts(pieces.size());
    std::size_t i = 0;
    for (py::handle piece : pieces) parts[i++] = piece;
    // An empty separator joins the pieces end to end.
    PyObject* joined = PyUnicode_Join(py::str("").ptr(), parts.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}
}  // namespace detail

void raise(PyObject* kind, py::handle message) {
    // Given an exception object of `kind`, PyErr_SetObject raises that object itself rather than a
    // new one.
    PyErr_SetObject(kind, message.ptr());
    throw py::error_already_set();
}

}  // namespace vx
