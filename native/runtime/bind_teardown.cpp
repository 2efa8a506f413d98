// Teardown: releases what a loaded model holds inside a runtime.
#include "common/host_lock.hpp"
#include "common/nogil.hpp"
#include "runtime/bindings.hpp"
#include "runtime/loop_state.hpp"

#include <malloc.h>

namespace runtime {

namespace {

void release_model(py::handle self) {
    release_videos(self);
    py::object graph = attr_or_none(self, "video_graph");
    if (truth(graph)) {
        for (const char* cache :
             {"clips", "filler_clips", "similarity_matrices", "path_cache", "frame_buffer"})
            graph.attr(cache).attr("clear")();
        graph.attr("cleanup")();
        self.attr("video_graph") = py::none();
    }
}

// Ordered against frame production: a frame in work is finished first (the frame
// loop holds the frame lock while it makes one), and the next step of the loop finds
// the graph gone and ends quietly.
void cleanup(py::object self) {
    if (LoopState* state = existing_loop_state(self)) {
        vx::HostLockHold hold(state->frame_lock);
        ++state->generation;
        state->serving_path = py::none();
        release_model(self);
    } else {
        release_model(self);  // no frame loop ever ran: nothing to wait for
    }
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
