// What the runtime asks of the audio utilities, at its own settings (audio_calls.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

// Binds the package's own utilities, told apart from stand-ins put in their place.
void bind_own_audio(py::module_& m);
// The runtime's audio batcher.
py::object make_batcher(py::handle settings);
// The mel chunks of float `samples`.
py::object mel_chunks(py::handle settings, py::handle samples);

}  // namespace runtime
