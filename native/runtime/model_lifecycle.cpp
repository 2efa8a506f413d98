#include "runtime/model_lifecycle.hpp"

#include "common/host_lock.hpp"
#include "runtime/bindings.hpp"
#include "runtime/loop_state.hpp"

namespace runtime {

namespace {

// Changes the serving model between two frames, under the frame lock. The generation
// moves first, so that a change failing half-way still shows as one to the frame
// loop; the serving path only once the change is complete.
template <class Change>
void between_frames(LoopState& state, py::object path, Change&& change) {
    vx::HostLockHold hold(state.frame_lock);
    ++state.generation;
    change();
    state.serving_path = std::move(path);
}

void release_graph(py::handle self) {
    py::object graph = attr_or_none(self, "video_graph");
    if (!truth(graph)) return;
    for (const char* cache : {"clips", "filler_clips", "similarity_matrices", "path_cache", "frame_buffer"})
        graph.attr(cache).attr("clear")();
    graph.attr("cleanup")();
    self.attr("video_graph") = py::none();
}

void release_model(py::handle self) {
    release_videos(self);
    release_graph(self);
}

}  // namespace

bool serves(py::handle self, py::handle path) {
    if (!equals(path, self.attr("_model_path")) || !truth(self.attr("_video_loaded")) ||
        attr_or_none(self, "video_graph").is_none())
        return false;
    py::object serving = loop_state(self).serving_path;
    return serving.is_none() || equals(serving, path);
}

// Through the generator module's class, so that whatever generator the runtime holds
// (a stand-in too) is forked by the generator's own rule.
py::object staging_generator(py::handle self) {
    py::object facade = py::module_::import("velatrix.lib.generator").attr("VelatrixGenerator");
    return facade.attr("_for_new_model")(self.attr("generator"));
}

void discard(py::handle staged) {
    try {
        py::object core = attr_or_none(staged, "_generator");
        if (truth(core)) release_table(core);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void swap_in(py::handle self, py::object graph, py::handle staged, py::object path) {
    py::object generator = self.attr("generator");
    py::object previous_core;
    between_frames(loop_state(self), std::move(path), [&] {
        previous_core = attr_or_none(generator, "_generator");
        generator.attr("__dict__").attr("update")(staged.attr("__dict__"));
        self.attr("video_graph") = std::move(graph);
        self.attr("_video_loaded") = py::bool_(true);
    });
    if (truth(previous_core)) release_table(previous_core);
}

void retire(py::handle self) {
    LoopState* state = existing_loop_state(self);
    if (!state) {
        release_model(self);  // no frame loop ever ran: nothing to wait for
        return;
    }
    between_frames(*state, py::none(), [&] { release_model(self); });
}

}  // namespace runtime
