#include "runtime/model_lifecycle.hpp"

#include "common/host_lock.hpp"
#include "common/nogil.hpp"
#include "runtime/bindings.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/velatrix_attrs.hpp"

#include <malloc.h>

namespace runtime {

namespace {

// The generator's own class: every step on the runtime's generator goes through it, so
// that whatever generator the runtime holds (a stand-in too) is forked, swapped and
// released by the generator's own rule.
py::object generator_class() { return global("_generator_class"); }

// Changes the serving model between two frames, under the frame lock. The generation
// moves first, so that a change failing half-way still shows as one to the frame
// loop; meanwhile no path serves, and `path` does once the change is complete.
template <class Change>
void between_frames(LoopState& state, py::object path, Change&& change) {
    vx::HostLockHold hold(state.frame_lock);
    ++state.generation;
    state.serving_path = py::none();
    change();
    state.serving_path = std::move(path);
}

void release_graph(py::handle self) {
    py::object graph = attr_or_none(self, attrs::kVideoGraph);
    if (!arg_truth(graph)) return;
    for (const char* cache : {"clips", "filler_clips", "similarity_matrices", "path_cache", "frame_buffer"})
        graph.attr(cache).attr("clear")();
    graph.attr("cleanup")();
    set_video_graph(self, py::none());
}

void release_generator_videos(py::handle generator) {
    generator_class().attr("_release_videos")(generator);
}

void release_model(py::handle self) {
    py::object generator = attr_or_none(self, attrs::kGenerator);
    if (arg_truth(generator)) release_generator_videos(generator);
    release_graph(self);
}

}  // namespace

void record_path(py::handle self, py::handle path) { self.attr(attrs::kModelPath) = path; }

void record_loaded(py::handle self, bool loaded) { self.attr(attrs::kVideoLoaded) = py::bool_(loaded); }

void set_video_graph(py::handle self, py::object graph) { self.attr(attrs::kVideoGraph) = std::move(graph); }

bool torn_down(py::handle runtime) { return attrs::video_graph(runtime).is_none(); }

bool serves(py::handle self, py::handle path) {
    py::object serving = loop_state(self).serving_path;
    return !serving.is_none() && equals(serving, path);
}

py::object staging_generator(py::handle self) {
    return generator_class().attr("_for_new_model")(attrs::generator(self));
}

void discard(py::handle staged) {
    try {
        release_generator_videos(staged);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void swap_in(py::handle self, py::object graph, py::handle staged, py::object path) {
    between_frames(loop_state(self), std::move(path), [&] {
        generator_class().attr("_adopt")(attrs::generator(self), staged);
        set_video_graph(self, std::move(graph));
        record_loaded(self, true);
    });
    release_generator_videos(staged);  // the previous model, now that no frame uses it
}

void retire(py::handle self) {
    LoopState* state = existing_loop_state(self);
    if (!state) {
        release_model(self);  // no frame loop ever ran: nothing to wait for
        return;
    }
    between_frames(*state, py::none(), [&] { release_model(self); });
}

namespace {

// cleanup(): the serving model retired, and what it held given back.
void cleanup(py::object self) {
    retire(self);
    // A frame loop waiting for input sees the model gone at once, whatever its wait.
    if (LoopState* state = existing_loop_state(self)) state->signal.ring();
    PyGC_Collect();  // a full collection, without an import (also during shutdown)
    // A model's frames and the decoder threads' buffers are freed into the C heap's
    // per-thread arenas, which keep them; hand the free pages back, so that loading
    // model after model does not grow the process.
    vx::NoGil release;
    malloc_trim(0);
}

}  // namespace

void define_teardown(py::handle cls) { def_method(cls, "cleanup", &cleanup); }

}  // namespace runtime
