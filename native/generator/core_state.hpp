// The generator's state names, each written here once. The facade and its core keep
// their state in real instance attributes that the runtime and the tests read and
// replace by name, so every reader below looks its name up at each call.
//
// Reading is here; writing is its owner's: the facade's construction and the model
// switch (bind_facade.cpp) write `_generator`; the core's set-up and its setters
// (bind_core_table.cpp) write the core's four fields; single-frame generation
// (bind_core_single.cpp) writes the two fields it makes on first use.
#pragma once

#include "common/module_globals.hpp"

#include <pybind11/pybind11.h>

namespace generator::state {
namespace py = pybind11;

// The facade's one field: its core (a _PythonVelatrixRuntime, or a host's stand-in).
inline constexpr const char kCore[] = "_generator";

// The core's fields, in the order its set-up writes them.
inline constexpr const char kAudioEncoder[] = "_audio_encoder";    // the AudioEncoder
inline constexpr const char kAudioFeatures[] = "_audio_features";  // the AudioFeatureIndex
inline constexpr const char kOutputSize[] = "_output_size";        // the output width, an int
inline constexpr const char kVideoTable[] = "_framiq";             // video name -> VideoData
// Made by single-frame generation on first use (a core forked for a new model lacks them).
inline constexpr const char kWarnedVideos[] = "_warned_videos";
inline constexpr const char kFallbackFrameIdx[] = "_fallback_frame_idx";

inline py::object core(py::handle facade) { return facade.attr(kCore); }
// The core, or None where the facade has none (a half-made or stand-in facade).
inline py::object core_or_none(py::handle facade) { return vx::attr_or_none(facade, kCore); }

inline py::object audio_encoder(py::handle core) { return core.attr(kAudioEncoder); }
inline py::object audio_features(py::handle core) { return core.attr(kAudioFeatures); }
inline py::object output_size(py::handle core) { return core.attr(kOutputSize); }
// The table as it is; video_table() (bindings.hpp) is the checked reader.
inline py::object video_table_attr(py::handle core) { return core.attr(kVideoTable); }

// A stand-in core may lack these two, which a fork then shares as None.
inline py::object audio_encoder_or_none(py::handle core) { return vx::attr_or_none(core, kAudioEncoder); }
inline py::object output_size_or_none(py::handle core) { return vx::attr_or_none(core, kOutputSize); }

}  // namespace generator::state
