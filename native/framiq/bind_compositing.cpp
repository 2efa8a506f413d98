// VideoData compositing: the one-entry cache of decoded face masks and the blend of a
// lip frame into a recorded frame.
#include "common/args.hpp"
#include "common/host_lock.hpp"
#include "framiq/bindings.hpp"
#include "framiq/frame_copy.hpp"
#include "framiq/texts.hpp"
#include "common/nogil.hpp"

#include <pybind11/numpy.h>

#include <vector>

namespace framiq {

namespace {

py::array empty_mask() { return py::array_t<std::uint8_t>(std::vector<py::ssize_t>{0, 0, 3}); }

py::object mask_of(py::handle self, std::int64_t frame_idx) {
    vx::HostLockHold hold(self.attr("_mask_lock"));
    py::int_ index(frame_idx);
    py::object cached = self.attr("_cached_mask");
    if (!cached.is_none() && equals(self.attr("_cached_mask_idx"), index)) return cached;

    py::object data = self.attr("_data");
    if (data.is_none()) return empty_mask();
    py::object masks = data.attr("face_masks");
    if (length(masks) == 0) return empty_mask();
    py::object mask_bytes = masks[index];
    // The decode runs under the lock: one decode per store at a time, and a thread
    // that asks for the same mask waits for it instead of decoding it again.
    py::object mask = length(mask_bytes) > 0 ? global("decode_jpeg")(mask_bytes)
                                             : py::object(empty_mask());
    self.attr("_cached_mask") = mask;
    self.attr("_cached_mask_idx") = index;
    return mask;
}

py::object get_mask(py::object self, py::object frame_idx) {
    return mask_of(self, vx::arg_int(frame_idx, "_get_mask", "frame_idx"));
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

// Native frame size of a recorded-frame reader; a reader without it counts as 0.
std::int64_t native_extent(py::handle reader, const char* name) {
    PyObject* value = PyObject_GetAttrString(reader.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    return py::cast<std::int64_t>(py::reinterpret_steal<py::object>(value));
}

py::object get_blended_frame(py::object self, py::object frame_idx, py::object cluster_idx,
                             py::object num_clusters) {
    py::int_ frame_index(vx::arg_int(frame_idx, "get_blended_frame", "frame_idx"));
    py::int_ cluster(vx::arg_int(cluster_idx, "get_blended_frame", "cluster_idx"));
    py::int_ clusters(vx::arg_int(num_clusters, "get_blended_frame", "num_clusters"));

    py::object frame = writeable(self.attr("get_original_frame")(frame_index));
    py::object lip = self.attr("get_avatar_frame")(frame_index, cluster, clusters);

    py::object data = self.attr("_data");
    if (data.is_none()) throw std::runtime_error("Face data not loaded");
    py::object box = data.attr("face_coords")[frame_index];
    py::object x1 = box.attr("x1");
    py::object y1 = box.attr("y1");
    std::int64_t face_w = py::cast<std::int64_t>(box.attr("x2")) - py::cast<std::int64_t>(x1);
    std::int64_t face_h = py::cast<std::int64_t>(box.attr("y2")) - py::cast<std::int64_t>(y1);

    py::object mask = self.attr("_get_mask")(frame_index);
    auto [mask_w, mask_h] = image_size(mask);
    if (mask_w != face_w || mask_h != face_h)
        throw std::runtime_error(mask_size_mismatch(mask_w, face_w, mask_h, face_h));

    global("blend_face_region")(frame, x1, y1, py::int_(face_w), py::int_(face_h), lip, mask);

    py::object reader = self.attr("_original_frame_reader");
    if (!reader.is_none()) {
        std::int64_t native_w = native_extent(reader, "_width");
        std::int64_t native_h = native_extent(reader, "_height");
        if (native_w > 0 && native_h > 0) {
            auto [w, h] = image_size(frame);
            if (w < native_w || h < native_h)
                frame = global("resize_image")(frame, py::int_(native_w), py::int_(native_h));
        }
    }
    return frame;
}

}  // namespace

void define_compositing(py::handle cls) {
    def_method(cls, "_get_mask", &get_mask, py::arg("frame_idx"));
    def_method(cls, "get_blended_frame", &get_blended_frame, py::arg("frame_idx"),
               py::arg("cluster_idx"), py::arg("num_clusters"));
}

}  // namespace framiq
