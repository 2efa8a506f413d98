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

// What a release let go of, held weakly. Reference counting frees it all at once
// unless a cycle (or a host) still holds some of it: only then is a full collection,
// which holds the GIL for as long as the host's whole heap takes to walk, worth its
// pause for every other thread of the process.
class Released {
public:
    void watch(py::handle obj) {
        if (obj.is_none() || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(obj.ptr()))) return;
        PyObject* ref = PyWeakref_NewRef(obj.ptr(), nullptr);
        if (!ref) throw py::error_already_set();
        refs_.append(py::reinterpret_steal<py::object>(ref));
    }

    void watch_each(py::handle objs) {
        if (PyList_Check(objs.ptr()))
            for (py::handle obj : objs) watch(obj);
    }

    bool any_alive() const {
        for (py::handle ref : refs_)
            if (PyWeakref_GetObject(ref.ptr()) != Py_None) return true;
        return false;
    }

private:
    py::list refs_;
};

void release_graph(py::handle self, Released& released) {
    py::object graph = attr_or_none(self, attrs::kVideoGraph);
    if (!arg_truth(graph)) return;
    released.watch(graph);
    for (const char* cache : {"clips", "filler_clips", "similarity_matrices", "path_cache", "frame_buffer"})
        graph.attr(cache).attr("clear")();
    graph.attr("cleanup")();
    set_video_graph(self, py::none());
}

py::object release_generator_videos(py::handle generator) {
    return generator_class().attr("_release_videos")(generator);
}

void release_model(py::handle self, Released& released) {
    py::object generator = attr_or_none(self, attrs::kGenerator);
    if (arg_truth(generator)) released.watch_each(release_generator_videos(generator));
    release_graph(self, released);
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

namespace {

// Retires the serving model: a frame in work is finished first; the frame loop's next
// step finds the graph gone and ends.
void retire(py::handle self, Released& released) {
    LoopState* state = existing_loop_state(self);
    if (!state) {
        release_model(self, released);  // no frame loop ever ran: nothing to wait for
        return;
    }
    between_frames(*state, py::none(), [&] { release_model(self, released); });
}

// cleanup(): the serving model retired, and what it held given back.
void cleanup(py::object self) {
    Released released;
    retire(self, released);
    // A frame loop waiting for input sees the model gone at once, whatever its wait.
    if (LoopState* state = existing_loop_state(self)) state->signal.ring();
    // A full collection (without an import, so also during shutdown) only for what
    // the release left behind.
    if (released.any_alive()) PyGC_Collect();
    // A model's frames and the decoder threads' buffers are freed into the C heap's
    // per-thread arenas, which keep them; hand the free pages back, so that loading
    // model after model does not grow the process.
    vx::NoGil release;
    malloc_trim(0);
}

}  // namespace

void define_teardown(py::handle cls) { def_method(cls, "cleanup", &cleanup); }

}  // namespace runtime
