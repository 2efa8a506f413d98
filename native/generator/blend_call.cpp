// The call that turns a store's blended frame into an output frame: the store's
// get_blended_frame, then the core's scaling to the output width. The frame store's own
// blend for output decides whether it takes both natively, so that the frame at the
// recorded size never becomes an array of its own; the scaling then finds it done.
#include "common/module_globals.hpp"
#include "generator/bindings.hpp"
#include "generator/core_state.hpp"

namespace generator {
namespace {

// The frame store's blend for output, held for the life of the process.
PyObject* store_blend_for_output = nullptr;

}  // namespace

void remember_own_blend() {
    store_blend_for_output = py::object(global("VideoData").attr("_blend_for_output")).release().ptr();
}

py::object blended_output_frame(py::handle core, py::handle store, py::handle frame_index,
                                py::handle cluster, py::handle num_clusters) {
    py::object frame = py::handle(store_blend_for_output)(store, frame_index, cluster, num_clusters,
                                                          state::output_size_or_none(core),
                                                          global("resize_image"));
    if (frame.is_none()) frame = store.attr("get_blended_frame")(frame_index, cluster, num_clusters);
    return scale_to_output(core, frame);
}

}  // namespace generator
