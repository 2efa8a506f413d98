// The Velatrix instance's attributes, each name written here once. They stay real
// instance attributes that hosts, tests and AsyncVelatrix read and write by name, and
// they are looked up at every call (a test may patch one), so each reader below is one
// getattr and nothing is kept.
//
// Reading is here; writing is its owner's: construction (bind_construction.cpp) writes
// what it makes, the model's lifecycle (model_lifecycle.hpp) writes `video_graph`,
// `_model_path` and `_video_loaded`. Owners write through the names below, so a
// writer is found by its name's symbol and a misspelt name does not compile.
#pragma once

#include <pybind11/pybind11.h>

namespace runtime::attrs {
namespace py = pybind11;

// Made at construction.
inline constexpr const char kSettings[] = "settings";                // the settings, copied once
inline constexpr const char kGenerator[] = "generator";              // the frame generator
inline constexpr const char kActionDebouncer[] = "_action_debouncer";
inline constexpr const char kMuted[] = "muted";                      // threading.Event
inline constexpr const char kInterruptEvent[] = "interrupt_event";   // threading.Event (interrupts.hpp)
inline constexpr const char kInputBuffer[] = "_input_buffer";        // ThreadSafeAsyncQueue, or the host's
inline constexpr const char kAudioBatcher[] = "audio_batcher";
inline constexpr const char kSamplesPerFrame[] = "_sample_per_video_frame";
inline constexpr const char kIdleTimeout[] = "_idle_timeout";        // also set_idle_timeout's
inline constexpr const char kNumThreads[] = "_num_threads";
inline constexpr const char kBatchWorkers[] = "_batch_workers";
// The model's lifecycle's.
inline constexpr const char kVideoGraph[] = "video_graph";  // None without a model
inline constexpr const char kModelPath[] = "_model_path";   // the path last asked for
inline constexpr const char kVideoLoaded[] = "_video_loaded";

inline py::object settings(py::handle rt) { return rt.attr(kSettings); }
inline py::object generator(py::handle rt) { return rt.attr(kGenerator); }
inline py::object action_debouncer(py::handle rt) { return rt.attr(kActionDebouncer); }
inline py::object muted(py::handle rt) { return rt.attr(kMuted); }
inline py::object interrupt_event(py::handle rt) { return rt.attr(kInterruptEvent); }
inline py::object input_buffer(py::handle rt) { return rt.attr(kInputBuffer); }
inline py::object batcher(py::handle rt) { return rt.attr(kAudioBatcher); }
inline py::object samples_per_frame(py::handle rt) { return rt.attr(kSamplesPerFrame); }
inline py::object idle_timeout(py::handle rt) { return rt.attr(kIdleTimeout); }
inline py::object num_threads(py::handle rt) { return rt.attr(kNumThreads); }
inline py::object batch_workers(py::handle rt) { return rt.attr(kBatchWorkers); }
inline py::object video_graph(py::handle rt) { return rt.attr(kVideoGraph); }
inline py::object model_path(py::handle rt) { return rt.attr(kModelPath); }
inline py::object video_loaded(py::handle rt) { return rt.attr(kVideoLoaded); }

}  // namespace runtime::attrs
