// Teardown: releases what a loaded model holds inside a runtime.
#include "runtime/bindings.hpp"

#include <malloc.h>

namespace runtime {

namespace {

void cleanup(py::object self) {
    release_videos(self);
    py::object graph = attr_or_none(self, "video_graph");
    if (truth(graph)) {
        for (const char* cache :
             {"clips", "filler_clips", "similarity_matrices", "path_cache", "frame_buffer"})
            graph.attr(cache).attr("clear")();
        graph.attr("cleanup")();
        self.attr("video_graph") = py::none();
    }
    PyGC_Collect();  // a full collection, without an import (also during shutdown)
    // A model's frames and the decoder threads' buffers are freed into the C heap's
    // per-thread arenas, which keep them; hand the free pages back, so that loading
    // model after model does not grow the process.
    py::gil_scoped_release release;
    malloc_trim(0);
}

}  // namespace

void define_teardown(py::handle cls) { def_method(cls, "cleanup", &cleanup); }

}  // namespace runtime
