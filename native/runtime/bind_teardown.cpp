// Teardown: releases what a loaded model holds inside a runtime.
#include "common/nogil.hpp"
#include "runtime/bindings.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/model_lifecycle.hpp"

#include <malloc.h>

namespace runtime {

namespace {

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
