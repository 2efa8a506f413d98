// VideoData compositing: the mask cache and the blend of a lip frame into a recorded
// frame, natively where the store's parts are the package's own, else step by step
// through the store's methods and the engine's functions (blend_steps.hpp).
#include "common/args.hpp"
#include "framiq/bindings.hpp"
#include "framiq/blend_steps.hpp"
#include "framiq/native_blend.hpp"

#include <climits>

namespace framiq {

namespace {

py::object get_mask(py::object self, py::object frame_idx) {
    return mask_of(self, py::int_(vx::arg_int(frame_idx, "_get_mask", "frame_idx")));
}

py::object get_blended_frame(py::object self, py::object frame_idx, py::object cluster_idx,
                             py::object num_clusters) {
    BlendArgs args(frame_idx, cluster_idx, num_clusters);
    py::object frame = blend_natively(self, args, nullptr);
    return frame ? frame : blended_by_name(self, args);
}

// For the generator (blend_for_output): a plain int width only; any other is left to
// the generator's checks, after a blend at the recorded size.
py::object for_output(py::object self, py::object frame_idx, py::object cluster_idx,
                            py::object num_clusters, py::object output_width, py::object resize) {
    BlendArgs args(frame_idx, cluster_idx, num_clusters);
    std::int64_t width = 0;
    if (PyLong_CheckExact(output_width.ptr())) {
        int overflow = 0;
        long long given = PyLong_AsLongLongAndOverflow(output_width.ptr(), &overflow);
        if (overflow == 0 && given > 0 && given <= INT_MAX) width = given;
        else if (overflow > 0 || given > INT_MAX) resize = py::none();  // too wide to scale natively
    } else {
        resize = py::none();
    }
    py::object frame = blend_for_output(self, args, width, resize);
    return frame ? frame : py::none();
}

// Why the last blend that this thread began went by name, or None when it was made
// natively: for tests and benchmarks, which tell the two ways apart by it.
py::object blend_fallback() {
    const char* reason = last_blend_fallback();
    if (!reason) return py::none();
    return py::str(reason);
}

}  // namespace

void define_compositing(py::handle cls) {
    def_method(cls, "_get_mask", &get_mask, py::arg("frame_idx"));
    def_method(cls, "get_blended_frame", &get_blended_frame, py::arg("frame_idx"),
               py::arg("cluster_idx"), py::arg("num_clusters"));
    def_method(cls, "_blend_for_output", &for_output, py::arg("frame_idx"),
               py::arg("cluster_idx"), py::arg("num_clusters"), py::arg("output_width"),
               py::arg("resize"));
    remember_own_parts(cls);
}

void register_blend_fallback(py::module_& m) { m.def("_blend_fallback", &blend_fallback); }

}  // namespace framiq
