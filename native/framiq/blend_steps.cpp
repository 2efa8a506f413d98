#include "framiq/blend_steps.hpp"

#include "common/host_lock.hpp"
#include "framiq/texts.hpp"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <vector>

namespace framiq {

std::int64_t native_extent(py::handle reader, const char* name) {
    PyObject* value = PyObject_GetAttrString(reader.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    return py::cast<std::int64_t>(py::reinterpret_steal<py::object>(value));
}

FaceBox face_box(py::handle self, const py::int_& frame_index) {
    py::object data = self.attr("_data");
    if (data.is_none()) throw std::runtime_error("Face data not loaded");
    py::object box = data.attr("face_coords")[frame_index];
    FaceBox face{box.attr("x1"), box.attr("y1")};
    face.width = py::cast<std::int64_t>(box.attr("x2")) - py::cast<std::int64_t>(face.x1);
    face.height = py::cast<std::int64_t>(box.attr("y2")) - py::cast<std::int64_t>(face.y1);
    return face;
}

void check_mask_size(std::pair<std::int64_t, std::int64_t> mask_size, const FaceBox& box) {
    auto [mask_w, mask_h] = mask_size;
    if (mask_w != box.width || mask_h != box.height)
        throw std::runtime_error(mask_size_mismatch(mask_w, box.width, mask_h, box.height));
}

py::object empty_mask() { return py::array_t<std::uint8_t>(std::vector<py::ssize_t>{0, 0, 3}); }

MaskLookup look_up_mask(py::handle self, const py::int_& frame_index) {
    py::object cached = self.attr("_cached_mask");
    if (!cached.is_none() && equals(self.attr("_cached_mask_idx"), frame_index)) return {cached};
    py::object data = self.attr("_data");
    if (data.is_none()) return {empty_mask()};
    py::object masks = data.attr("face_masks");
    if (length(masks) == 0) return {empty_mask()};
    return {py::object(), masks[frame_index]};
}

void keep_mask(py::handle self, const py::int_& frame_index, py::object mask) {
    self.attr("_cached_mask") = std::move(mask);
    self.attr("_cached_mask_idx") = frame_index;
}

py::object decode_and_keep_mask(py::handle self, const py::int_& frame_index, py::handle jpeg) {
    py::object mask = length(jpeg) > 0 ? global("decode_jpeg")(jpeg) : empty_mask();
    keep_mask(self, frame_index, mask);
    return mask;
}

py::object mask_of(py::handle self, const py::int_& frame_index) {
    // The decode runs under the lock: one decode per store at a time, and a thread
    // that asks for the same mask waits for it instead of decoding it again.
    vx::HostLockHold hold(self.attr("_mask_lock"));
    MaskLookup found = look_up_mask(self, frame_index);
    if (!found.jpeg) return found.mask;
    return decode_and_keep_mask(self, frame_index, found.jpeg);
}

py::object blend_by_name(py::handle self, py::object frame, const FaceBox& box, py::handle lip,
                         py::handle mask) {
    global("blend_face_region")(frame, box.x1, box.y1, py::int_(box.width), py::int_(box.height), lip,
                                mask);
    py::object reader = self.attr("_original_frame_reader");
    if (reader.is_none()) return frame;
    if (auto native = upscaled_size(reader, [&] { return image_size(frame); }))
        frame = global("resize_image")(frame, py::int_(native->first), py::int_(native->second));
    return frame;
}

}  // namespace framiq
