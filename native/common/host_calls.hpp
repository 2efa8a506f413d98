// Small host operations that every binding layer needs, written once.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace vx {
namespace py = pybind11;

// The host's `a == b` as a truth value; an error of __eq__ or of the truth test passes.
bool equals(py::handle a, py::handle b);

// The host's isinstance(obj, cls); an error of the test passes.
bool is_instance(py::handle obj, py::handle cls);

// Whether obj is a str (a subclass too) of at least one character.
inline bool is_nonempty_text(py::handle obj) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_GET_LENGTH(obj.ptr()) > 0;
}

// event.is_set() of a threading.Event (or anything with that method) as a truth value.
bool is_set(py::handle event);

// str(obj) and repr(obj), kept as the host's text.
py::str str_of(py::handle obj);
py::str repr_of(py::handle obj);

// Texts (the host's str objects, or C strings) joined into one, with no UTF-8 round
// trip, so any str (a path's surrogate escapes included) survives into a message.
template <class... Pieces>
py::str concat(const Pieces&... pieces);

// Raises `kind` with `message`: a text, or an exception object of that kind, which is
// raised as it is (its cause and traceback kept).
[[noreturn]] void raise(PyObject* kind, py::handle message);

// The two instruction lines that end every refusal of an old-format model, the model's
// path to follow right after the trailing blank.
inline constexpr const char* kUpgradeInstructions =
    "\n  pip install --upgrade velatrix\n  velatrix-convert-model ";

namespace detail {
py::str concat(std::initializer_list<py::handle> pieces);
inline py::str text_piece(const char* text) { return py::str(text); }
inline py::handle text_piece(py::handle text) { return text; }
}  // namespace detail

template <class... Pieces>
py::str concat(const Pieces&... pieces) {
    // Pieces made here from C strings live to the end of this statement.
    return detail::concat({py::handle(detail::text_piece(pieces))...});
}

}  // namespace vx
