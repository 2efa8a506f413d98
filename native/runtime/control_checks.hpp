// Input that the frame loop could not take is refused on the caller's thread, where the
// host sees the error, instead of ending the stream when the loop reaches it. Both
// runtimes use these: AsyncVelatrix through the runtime's exports (exports.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace runtime {
namespace py = pybind11;

// An audio rate the batcher can resample from: an integer from 1,000 to 768,000 Hz.
// `given` is the host's object (a bool is refused although it converts), `rate` its
// integer value. ValueError "<subject> must be a rate from 1000 to 768000 Hz, not <repr>"
// otherwise.
void check_rate(py::handle given, const py::int_& rate, const std::string& subject);
extern const char* const kPushAudioRate;  // the subject for push_audio's sample_rate
// push_audio's sample_rate as an int: TypeError or ValueError for what the batcher could
// not take.
py::int_ checked_push_rate(py::handle sample_rate);

// A VideoControl (TypeError otherwise) whose end_of_speech, is_idle and force_action
// have a truth value (TypeError naming the field otherwise) and whose audio, when it
// has any, is an AudioChunk of 16-bit mono samples (bytes of whole samples, or a
// one-dimensional int16 array) at a rate check_rate takes, with a last_chunk that has
// a truth value.
void check_control(py::handle control, const char* where);

}  // namespace runtime
