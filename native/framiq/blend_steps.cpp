/*
 * Carries out get_blended_frame step by step through the store's methods and the engine's globals,
 * each looked up by name. BlendArgs checks the arguments. blended_by_name then reads the recorded
 * frame (copied when read-only), the lip frame, the face box and the mask, checks the mask against
 * the box and hands them to blend_by_name, which blends and upscales to the reader's native size.
 * The mask cache is three store attributes set by start_mask_cache and read or written with the
 * mask lock held through HostLockHold.
 */
#include "framiq/blend_steps.hpp"

#include "common/nogil.hpp"
#include "framiq/frame_copy.hpp"
#include "framiq/texts.hpp"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <vector>

namespace framiq {

// frame_index is built from index, so it depends on index being declared first; both hold the one
// checked value, as a C++ integer and as a Python int for the calls by name.
BlendArgs::BlendArgs(py::handle frame_idx, py::handle cluster_idx, py::handle num_clusters)
    : index(vx::arg_int(frame_idx, "get_blended_frame", "frame_idx")),
      frame_index(index),
      cluster(vx::arg_int(cluster_idx, "get_blended_frame", "cluster_idx")),
      clusters(vx::arg_int(num_clusters, "get_blended_frame", "num_clusters")) {}

std::int64_t native_extent(py::handle reader, const char* name) {
    PyObject* value = PyObject_GetAttrString(reader.ptr(), name);
    // A missing attribute gives 0, which upscaled_size reads as no native size; any other lookup
    // error is raised as it is.
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    return py::cast<std::int64_t>(py::reinterpret_steal<py::object>(value));
}

py::object lip_frame(py::handle self, const BlendArgs& args) {
    return self.attr("get_avatar_frame")(args.frame_index, args.cluster, args.clusters);
}

FaceBox face_box(py::handle self, const py::int_& frame_index) {
    py::object data = state::face_data(self);
    // Without face data the step raises before the box lookup.
    if (data.is_none()) throw std::runtime_error("Face data not loaded");
    py::object box = record::face_coords(data)[frame_index];
    FaceBox face{box.attr("x1"), box.attr("y1")};
    // The size is x2 - x1 and y2 - y1: x1 = 10 and x2 = 110 give a width of 100. x1 and y1 stay
    // Python objects and reach blend_face_region unchanged.
    face.width = py::cast<std::int64_t>(box.attr("x2")) - py::cast<std::int64_t>(face.x1);
    face.height = py::cast<std::int64_t>(box.attr("y2")) - py::cast<std::int64_t>(face.y1);
    return face;
}

void check_mask_size(std::pair<std::int64_t, std::int64_t> mask_size, const FaceBox& box) {
    auto [mask_w, mask_h] = mask_size;
    if (mask_w != box.width || mask_h != box.height)
        throw std::runtime_error(mask_size_mismatch(mask_w, box.width, mask_h, box.height));
}

py::object writeable(py::object frame) {
    if (!py::isinstance<py::array>(frame)) {
        // An object that is not a NumPy array is returned when its flags say writeable, else
        // replaced by its own copy().
        if (vx::arg_truth(frame.attr("flags").attr("writeable"))) return frame;
        return frame.attr("copy")();
    }
    auto source = py::reinterpret_borrow<py::array>(frame);
    if (source.writeable()) return frame;
    // Object arrays go through their own copy, so the elements' references are counted; a byte
    // copy would duplicate pointers.
    if (source.dtype().kind() == 'O') return frame.attr("copy")();

    std::vector<py::ssize_t> shape(source.shape(), source.shape() + source.ndim());
    py::array copy(source.dtype(), shape);
    // Byte-wise copy: one more dimension spans the bytes of an element.
    std::vector<std::ptrdiff_t> byte_shape(shape.begin(), shape.end());
    std::vector<std::ptrdiff_t> byte_strides(source.strides(), source.strides() + source.ndim());
    // A 480 x 640 x 3 uint8 frame with strides (1920, 3, 1) becomes byte shape (480, 640, 3, 1)
    // and strides (1920, 3, 1, 1).
    byte_shape.push_back(source.itemsize());
    byte_strides.push_back(1);
    const auto* src = static_cast<const std::uint8_t*>(source.data());
    auto* dst = static_cast<std::uint8_t*>(copy.mutable_data());
    {
        // The GIL is given up only for the plain byte copy; `source` and `copy` keep both buffers
        // alive meanwhile.
        vx::NoGil release;
        copy_to_contiguous(src, byte_shape.data(), byte_strides.data(),
                           static_cast<int>(byte_shape.size()), dst);
    }
    return std::move(copy);
}

py::object empty_mask() { return py::array_t<std::uint8_t>(std::vector<py::ssize_t>{0, 0, 3}); }

void start_mask_cache(py::handle self) {
    // With the cached mask None, look_up_mask never finds a hit until keep_mask stores one.
    self.attr(state::kCachedMaskIdx) = py::int_(-1);
    self.attr(state::kCachedMask) = py::none();
    self.attr(state::kMaskLock) = py::module_::import("threading").attr("Lock")();
}

MaskLookup look_up_mask(py::handle self, const py::int_& frame_index) {
    py::object cached = state::cached_mask(self);
    // A hit needs both a cached mask and an equal index.
    if (!cached.is_none() && equals(state::cached_mask_idx(self), frame_index)) return {cached};
    py::object data = state::face_data(self);
    // Without face data or masks, a new empty mask comes back with no JPEG, so mask_of does not
    // keep it.
    if (data.is_none()) return {empty_mask()};
    py::object masks = record::face_masks(data);
    if (length(masks) == 0) return {empty_mask()};
    // On a miss, only the JPEG is set; an index outside the masks raises the host's error here.
    return {py::object(), masks[frame_index]};
}

MaskLookup looked_up_mask(py::handle self, const py::int_& frame_index) {
    vx::HostLockHold hold(state::mask_lock(self));
    return look_up_mask(self, frame_index);
}

void keep_mask(py::handle self, const py::int_& frame_index, py::object mask) {
    self.attr(state::kCachedMask) = std::move(mask);
    self.attr(state::kCachedMaskIdx) = frame_index;
}

py::object mask_of(py::handle self, const py::int_& frame_index) {
    vx::HostLockHold hold(state::mask_lock(self));
    MaskLookup found = look_up_mask(self, frame_index);
    if (!found.jpeg) return found.mask;
    // Zero-length bytes give the empty mask without a decode, and that mask is still kept; the
    // decode runs under the lock, so other callers wait for it.
    py::object mask = length(found.jpeg) > 0 ? global("decode_jpeg")(found.jpeg) : empty_mask();
    keep_mask(self, frame_index, mask);
    return mask;
}

py::object blend_by_name(py::handle self, py::object frame, const FaceBox& box, py::handle lip,
                         py::handle mask) {
    global("blend_face_region")(frame, box.x1, box.y1, py::int_(box.width), py::int_(box.height), lip,
                                mask);
    py::object reader = state::original_frame_reader(self);
    // Without a reader there is no native size, so the frame is not upscaled.
    if (reader.is_none()) return frame;
    // The frame's size is asked only when the native size is positive. A native 1920 x 1080 with a
    // 960 x 540 frame resizes to 1920 x 1080; a frame of 1920 x 1080 stays as it is.
    if (auto native = upscaled_size(reader, [&] { return image_size(frame); }))
        frame = global("resize_image")(frame, py::int_(native->first), py::int_(native->second));
    return frame;
}

py::object blended_by_name(py::handle self, const BlendArgs& args) {
    // The frame is read first and made writeable, since blend_face_region writes into it; its
    // errors therefore come before the lip frame's.
    py::object frame = writeable(self.attr("get_original_frame")(args.frame_index));
    py::object lip = lip_frame(self, args);
    FaceBox box = face_box(self, args.frame_index);
    py::object mask = self.attr("_get_mask")(args.frame_index);
    // The size check comes before the blend, so a mismatched mask raises before the frame is
    // changed.
    check_mask_size(image_size(mask), box);
    return blend_by_name(self, std::move(frame), box, lip, mask);
}

}  // namespace framiq
