// The model a runtime serves, and every change of it, in one place.
//
// set_model builds the next model aside, into a generator that the generator forks from
// the serving one (the generator decides what is per model), while the serving model
// keeps making frames; only a complete build is swapped in. Teardown retires the
// serving model. Both changes happen between two frames, under the runtime's frame
// lock, which the frame loop holds while it makes one; both bump the model generation,
// by which a frame loop sees that the model changed since its last frame.
//
// Which model serves has one record, the serving path (loop_state.hpp), written here
// only: the path of the last switch that completed; none before the first, after
// teardown, and while a change is under way, so that one that fails half-way is built
// again. A failed build never reaches it. set_model asks it alone (serves).
//
// The runtime's attributes `_model_path` (the path last asked for; recorded before a
// build, so a failed one leaves it) and `_video_loaded` (whether the serving model's
// data is loaded) are what hosts read; they decide nothing here. They are written here
// only: by the record_ calls below, which both runtimes' construction, set_model and
// load_data make (the asynchronous runtime through the runtime's C++ table,
// exports.hpp), and by the swap. How the generator forks, takes a built model and
// releases videos is its own (_for_new_model, _adopt, _release_videos); the lifecycle
// only asks it.
#pragma once

#include <pybind11/pybind11.h>

namespace runtime {
namespace py = pybind11;

// Records the path a runtime was given or set_model was last asked for, before anything
// is built: a build that fails leaves it recorded (`_model_path`).
void record_path(py::handle runtime, py::handle path);
// The serving model's graph (`video_graph`): None when a runtime is made and after
// teardown, the built graph at a swap. Construction and this lifecycle are its writers.
void set_video_graph(py::handle runtime, py::object graph);
// Records whether the serving model's data is loaded (`_video_loaded`): false when a
// runtime is made, true once load_data ran to its end. Teardown leaves it as it is.
void record_loaded(py::handle runtime, bool loaded);

// Whether the model at `path` serves now, by the serving path: set_model then has
// nothing to do. After teardown, or after a failed switch to this path, it does not.
bool serves(py::handle runtime, py::handle path);

// A generator to build the next model into: the generator's own fork of the runtime's.
py::object staging_generator(py::handle runtime);
// Closes the readers a build that failed made. Errors of that are dropped: the build's
// own error is the one to report.
void discard(py::handle staged);
// Puts the built model (its graph, the staged generator's model) in place of the
// serving one, records it loaded, then releases the previous model's videos.
void swap_in(py::handle runtime, py::object graph, py::handle staged, py::object path);

// Whether the runtime has no model now (retired by teardown, or never set): a frame
// loop that finds it so ends.
bool torn_down(py::handle runtime);

// cleanup() (define_teardown): retires the serving model under the frame lock (a frame
// in work is finished first): closes the readers of every registered video, empties
// the generator's table, clears the graph's caches, lets the graph clean up and drops
// it. Then it rings the wake signal, runs a full collection only when something the
// release let go of is still alive (a cycle, or a host that keeps it), and hands the
// heap's free pages back without the GIL. Works on a runtime whose construction
// stopped half-way.
void define_teardown(py::handle cls);

}  // namespace runtime
