// Attributes of the runtime's collaborators that several files read, each name written
// here once: the settings' keys, a control message's fields (velatrix.api.VideoControl),
// its audio's (AudioChunk) and the video graph's. Read at each call, as the host's
// objects may change them (or be stand-ins); a name that only one file reads stays a
// literal there.
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

// The runtime's settings (velatrix.config), copied when it is made.
namespace setting {
inline constexpr const char kFps[] = "FPS";
inline constexpr const char kInputSampleRate[] = "INPUT_SAMPLE_RATE";
inline constexpr const char kOutputWidth[] = "OUTPUT_WIDTH";

inline py::object fps(py::handle settings) { return settings.attr(kFps); }
inline py::object input_sample_rate(py::handle settings) { return settings.attr(kInputSampleRate); }
inline py::object output_width(py::handle settings) { return settings.attr(kOutputWidth); }
}  // namespace setting

// A control message. The frame loop plans its target video and action, and the
// debouncer clears a repeated action: they write through these names.
namespace message {
inline constexpr const char kAudio[] = "audio";  // an AudioChunk, or None
inline constexpr const char kEndOfSpeech[] = "end_of_speech";
inline constexpr const char kMessageId[] = "message_id";
inline constexpr const char kAction[] = "action";
inline constexpr const char kTargetVideo[] = "target_video";
inline constexpr const char kForceAction[] = "force_action";
inline constexpr const char kIsIdle[] = "is_idle";

inline py::object audio(py::handle control) { return control.attr(kAudio); }
inline py::object end_of_speech(py::handle control) { return control.attr(kEndOfSpeech); }
inline py::object message_id(py::handle control) { return control.attr(kMessageId); }
inline py::object action(py::handle control) { return control.attr(kAction); }
inline py::object target_video(py::handle control) { return control.attr(kTargetVideo); }
inline py::object force_action(py::handle control) { return control.attr(kForceAction); }
inline py::object is_idle(py::handle control) { return control.attr(kIsIdle); }
}  // namespace message

// A message's audio.
namespace chunk {
inline py::object data(py::handle audio) { return audio.attr("data"); }
inline py::object sample_rate(py::handle audio) { return audio.attr("sample_rate"); }
inline py::object last_chunk(py::handle audio) { return audio.attr("last_chunk"); }
}  // namespace chunk

// The serving model's video graph.
namespace graph {
inline py::object videos(py::handle graph) { return graph.attr("videos"); }  // name -> video
inline py::object script(py::handle graph) { return graph.attr("videos_script"); }
}  // namespace graph

}  // namespace runtime
