// Small host operations that every binding layer needs, written once.
#pragma once

#include <pybind11/pybind11.h>

namespace vx {
namespace py = pybind11;

// The host's `a == b` as a truth value; an error of __eq__ or of the truth test passes.
bool equals(py::handle a, py::handle b);

// Raises `kind` with `message`: a text, or an exception object of that kind, which is
// raised as it is (its cause and traceback kept).
[[noreturn]] void raise(PyObject* kind, py::handle message);

// The two instruction lines that end every refusal of an old-format model, the model's
// path to follow right after the trailing blank.
inline constexpr const char* kUpgradeInstructions =
    "\n  pip install --upgrade velatrix\n  velatrix-convert-model ";

}  // namespace vx
