// VideoData compositing: the one-entry cache of decoded face masks and the blend of a
// lip frame into a recorded frame, natively where the store's parts are the package's
// own, else step by step through the store's methods and the engine's functions.
#include "common/args.hpp"
#include "common/nogil.hpp"
#include "framiq/blend_steps.hpp"
#include "framiq/bindings.hpp"
#include "framiq/frame_copy.hpp"
#include "framiq/native_blend.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <vector>

namespace framiq {

namespace {

py::object get_mask(py::object self, py::object frame_idx) {
    return mask_of(self, py::int_(vx::arg_int(frame_idx, "_get_mask", "frame_idx")));
}

// The frame itself when it is writeable, else a private contiguous copy to blend into.
py::object writeable(py::object frame) {
    if (!py::isinstance<py::array>(frame)) {
        if (vx::arg_truth(frame.attr("flags").attr("writeable"))) return frame;
        return frame.attr("copy")();
    }
    auto source = py::reinterpret_borrow<py::array>(frame);
    if (source.writeable()) return frame;
    if (source.dtype().kind() == 'O') return frame.attr("copy")();

    std::vector<py::ssize_t> shape(source.shape(), source.shape() + source.ndim());
    py::array copy(source.dtype(), shape);
    // Byte-wise copy: one more dimension spans the bytes of an element.
    std::vector<std::ptrdiff_t> byte_shape(shape.begin(), shape.end());
    std::vector<std::ptrdiff_t> byte_strides(source.strides(), source.strides() + source.ndim());
    byte_shape.push_back(source.itemsize());
    byte_strides.push_back(1);
    const auto* src = static_cast<const std::uint8_t*>(source.data());
    auto* dst = static_cast<std::uint8_t*>(copy.mutable_data());
    {
        vx::NoGil release;
        copy_to_contiguous(src, byte_shape.data(), byte_strides.data(),
                           static_cast<int>(byte_shape.size()), dst);
    }
    return std::move(copy);
}

// The blend as the store's methods and the engine's functions define it, each looked up
// by name, so that a replaced one is called.
py::object blended_by_name(py::handle self, const BlendArgs& args) {
    py::object frame = writeable(self.attr("get_original_frame")(args.frame_index));
    py::object lip = self.attr("get_avatar_frame")(args.frame_index, args.cluster, args.clusters);
    FaceBox box = face_box(self, args.frame_index);
    py::object mask = self.attr("_get_mask")(args.frame_index);
    check_mask_size(image_size(mask), box);
    return blend_by_name(self, std::move(frame), box, lip, mask);
}

py::object get_blended_frame(py::object self, py::object frame_idx, py::object cluster_idx,
                             py::object num_clusters) {
    BlendArgs args(frame_idx, cluster_idx, num_clusters);
    py::object frame = blend_natively(self, args, nullptr);
    return frame ? frame : blended_by_name(self, args);
}

// For the generator: the blended frame, made natively and scaled to the output width
// where that is the generator's own resize; None where the store would not make it
// natively, and the generator then blends by name. The generator scales what it gets.
py::object blend_for_output(py::object self, py::object frame_idx, py::object cluster_idx,
                            py::object num_clusters, py::object output_width, py::object resize) {
    BlendArgs args(frame_idx, cluster_idx, num_clusters);
    Output output{0, resize};
    // Only a plain int width is taken here; every other is left to the generator's checks.
    if (!PyLong_CheckExact(output_width.ptr())) return py::none();
    int overflow = 0;
    long long width = PyLong_AsLongLongAndOverflow(output_width.ptr(), &overflow);
    if (overflow > 0 || width > INT_MAX) return py::none();
    if (overflow == 0 && width > 0) output.width = width;
    py::object frame = blend_natively(self, args, &output);
    return frame ? frame : py::none();
}

}  // namespace

void define_compositing(py::handle cls) {
    def_method(cls, "_get_mask", &get_mask, py::arg("frame_idx"));
    def_method(cls, "get_blended_frame", &get_blended_frame, py::arg("frame_idx"),
               py::arg("cluster_idx"), py::arg("num_clusters"));
    def_method(cls, "_blend_for_output", &blend_for_output, py::arg("frame_idx"),
               py::arg("cluster_idx"), py::arg("num_clusters"), py::arg("output_width"),
               py::arg("resize"));
    remember_own_parts(cls);
}

}  // namespace framiq
