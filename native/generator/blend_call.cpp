// The call that turns a store's blended frame into an output frame: the store's
// get_blended_frame, then the core's scaling to the output width. Where both are the
// package's own, the store does the scaling in the same native stretch as the blend,
// so the frame at the recorded size never becomes an array of its own.
#include "common/args.hpp"
#include "common/globals.hpp"
#include "generator/bindings.hpp"

namespace generator {
namespace {

// The package's own blend and resize, held for the life of the process.
PyObject* own_blend = nullptr;
PyObject* own_resize = nullptr;

bool store_blends_natively(py::handle store) {
    return vx::is_own_method(store, "get_blended_frame", own_blend) &&
           global("resize_image").ptr() == own_resize;
}

}  // namespace

void remember_own_blend() {
    own_blend = py::object(global("VideoData").attr("get_blended_frame")).release().ptr();
    own_resize = global("resize_image").release().ptr();
}

py::object blended_output_frame(py::handle core, py::handle store, py::handle frame_index,
                                py::handle cluster, py::handle num_clusters) {
    if (store_blends_natively(store)) {
        PyObject* width = PyObject_GetAttrString(core.ptr(), "_output_size");
        if (width && PyLong_CheckExact(width)) {
            py::object output_width = py::reinterpret_steal<py::object>(width);
            py::object frame = store.attr("_blend_for_output")(frame_index, cluster, num_clusters,
                                                               output_width);
            if (!frame.is_none()) return frame;
        } else {
            // An unusual output width is left to the scaling's own checks, after the blend.
            Py_XDECREF(width);
            PyErr_Clear();
        }
    }
    py::object frame = store.attr("get_blended_frame")(frame_index, cluster, num_clusters);
    return scale_to_output(core, frame);
}

}  // namespace generator
