// AsyncVelatrix's instance attributes, each name written here once, and the base's
// that this module reads (runtime/velatrix_attrs.hpp). They stay real instance
// attributes, looked up at every call; each reader below is one getattr.
//
// The run's fields are written by producer_run.cpp alone, through these names: whether
// a run is on, its producer thread, its executor, its stop flag, its event loop and its
// frame queue (see there for their lives).
#pragma once

#include "runtime/velatrix_attrs.hpp"

#include <pybind11/pybind11.h>

namespace corvane::attrs {
namespace py = pybind11;

inline constexpr const char kRunning[] = "_running";        // bool
inline constexpr const char kThread[] = "_thread";          // the producer thread, or None
inline constexpr const char kExecutor[] = "_executor";      // the run's waits, or None
inline constexpr const char kStopEvent[] = "_stop_event";   // threading.Event
inline constexpr const char kLoop[] = "_loop";              // the run's event loop, or None
inline constexpr const char kFrameQueue[] = "_frame_queue"; // queue.Queue of frames

inline py::object running(py::handle rt) { return rt.attr(kRunning); }
inline py::object thread(py::handle rt) { return rt.attr(kThread); }
inline py::object executor(py::handle rt) { return rt.attr(kExecutor); }
inline py::object stop_event(py::handle rt) { return rt.attr(kStopEvent); }
inline py::object loop(py::handle rt) { return rt.attr(kLoop); }
inline py::object frame_queue(py::handle rt) { return rt.attr(kFrameQueue); }

// The base's, as Velatrix names them.
using runtime::attrs::input_buffer;
using runtime::attrs::model_path;
using runtime::attrs::video_graph;
using runtime::attrs::video_loaded;

}  // namespace corvane::attrs
