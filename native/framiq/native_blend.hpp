// The store's blend in two native stretches (composite.hpp) around the lip frame's read,
// taken where every part that the blend would call by name is the package's own. Its
// steps and errors come in the order of the steps by name.
#pragma once

#include "framiq/bindings.hpp"

#include <cstdint>

namespace framiq {

// get_blended_frame's arguments, checked as its own.
struct BlendArgs {
    std::int64_t index;
    py::int_ frame_index, cluster, clusters;

    BlendArgs(py::handle frame_idx, py::handle cluster_idx, py::handle num_clusters);
};

// The width a caller shows blended frames at (the height follows; 0: as they come) and
// the resize it would scale them with.
struct Output {
    std::int64_t width = 0;
    py::handle resize;
};

// Holds the package's own parts of a blend, from the class and the module (at import).
void remember_own_parts(py::handle video_data);

// The blended frame, made natively and scaled to `output` when given; nothing, before
// any step has run, where the store or its parts would not take the native way.
py::object blend_natively(py::handle self, const BlendArgs& args, const Output* output);

}  // namespace framiq
