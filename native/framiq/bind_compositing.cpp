// VideoData compositing: the one-entry cache of decoded face masks and the blend of a
// lip frame into a recorded frame.
#include "common/args.hpp"
#include "common/globals.hpp"
#include "common/host_lock.hpp"
#include "framiq/bindings.hpp"
#include "framiq/composite.hpp"
#include "framiq/frame_copy.hpp"
#include "framiq/texts.hpp"
#include "common/nogil.hpp"

#include "_imaging/jpeg.hpp"

#include <pybind11/numpy.h>

#include <cxxabi.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <string_view>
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

// The blend as the store's methods and the engine's functions define it, each looked up
// by name, so that a replaced one is called.
py::object blended_by_name(py::object self, py::int_ frame_index, py::int_ cluster,
                           py::int_ clusters) {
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

// What the blend calls, as the package defines it: the store's methods and the engine's
// functions, and quillon's reader of recorded frames without the GIL. References are
// held for the life of the process.
struct OwnParts {
    PyObject* get_original_frame = nullptr;
    PyObject* get_avatar_frame = nullptr;
    PyObject* get_mask = nullptr;
    PyObject* decode_jpeg = nullptr;
    PyObject* resize_image = nullptr;
    PyObject* blend_face_region = nullptr;
    vx::FrameSourceOf source_of = nullptr;
};
OwnParts own;

bool is_own_global(const char* name, PyObject* original) {
    return global(name).ptr() == original;
}

// A uint8 height x width x 3 array with packed pixels, as the pixel work reads it.
bool packed_view(py::handle obj, imaging::ImageView& view) {
    if (!py::isinstance<py::array>(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 3 || a.shape(2) != 3 || a.dtype().kind() != 'u' || a.itemsize() != 1)
        return false;
    if (a.strides(2) != 1 || a.strides(1) != 3 || a.shape(0) > INT_MAX || a.shape(1) > INT_MAX)
        return false;
    if (a.shape(0) > 1 && a.strides(0) < a.shape(1) * 3) return false;
    view = {static_cast<const std::uint8_t*>(a.data()), static_cast<int>(a.shape(0)),
            static_cast<int>(a.shape(1)), a.strides(0)};
    return true;
}

// An integer (anything with __index__) within [low, high], else false.
bool int_value(py::handle obj, std::int64_t low, std::int64_t high, std::int64_t& out) {
    if (!PyIndex_Check(obj.ptr())) return false;
    PyObject* as_int = PyNumber_Index(obj.ptr());
    if (!as_int) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int, &overflow);
    Py_DECREF(as_int);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return v >= low && v <= high;
}

// The owner of a blended frame's pixels, named so that a test can tell which way the
// frame was made.
constexpr const char* kFrameOwner = "velatrix.engine.framiq.blended_frame";

py::array image_array(OwnedImage image) {
    py::capsule owner(image.data.get(), kFrameOwner, [](PyObject* capsule) {
        std::free(PyCapsule_GetPointer(capsule, kFrameOwner));
    });
    std::uint8_t* raw = image.data.release();  // now owned by the capsule
    const auto w = static_cast<py::ssize_t>(image.width);
    const auto h = static_cast<py::ssize_t>(image.height);
    return py::array(py::dtype::of<std::uint8_t>(), {h, w, py::ssize_t(3)},
                     {w * 3, py::ssize_t(3), py::ssize_t(1)}, raw, owner);
}

// The blend of a store whose parts are all the package's own, with one release of the
// GIL for the recorded frame, the mask, the blend and the upscale together. Returns
// nothing, before any state has changed but the lip frame's read, where a step would not
// take its ordinary course (an error to raise, an unusual value): the caller then blends
// by name, which raises as the steps define.
py::object blended_natively(py::object self, const py::int_& frame_index, std::int64_t index,
                            const py::int_& cluster, const py::int_& clusters,
                            std::int64_t output_width) {
    if (!own.source_of) return py::object();
    if (!vx::is_own_method(self, "get_original_frame", own.get_original_frame) ||
        !vx::is_own_method(self, "get_avatar_frame", own.get_avatar_frame) ||
        !vx::is_own_method(self, "_get_mask", own.get_mask) ||
        !is_own_global("decode_jpeg", own.decode_jpeg) ||
        !is_own_global("resize_image", own.resize_image) ||
        !is_own_global("blend_face_region", own.blend_face_region))
        return py::object();

    py::object reader = self.attr("_original_frame_reader");
    if (reader.is_none()) return py::object();
    std::shared_ptr<vx::NativeFrameSource> source;
    try {
        source = own.source_of(reader.ptr());
    } catch (const std::exception&) {
        return py::object();  // a closed reader: get() raises in its own order
    }
    if (!source) return py::object();
    const std::int64_t count = source->frame_count();
    const std::int64_t at = index < 0 ? index + count : index;
    if (at < 0 || at >= count) return py::object();

    py::object data = self.attr("_data");
    if (data.is_none()) return py::object();
    CompositeJob job;
    job.source = source.get();
    job.index = at;
    auto [fw, fh] = unpack_pair(data.attr("frame_wh"));
    std::int64_t face_data_w = 0;
    std::int64_t face_data_h = 0;
    if (!int_value(fw, 1, INT_MAX, face_data_w) || !int_value(fh, 1, INT_MAX, face_data_h))
        return py::object();
    job.face_data_w = static_cast<int>(face_data_w);
    job.face_data_h = static_cast<int>(face_data_h);

    py::object lip = self.attr("get_avatar_frame")(frame_index, cluster, clusters);
    py::object box = data.attr("face_coords")[frame_index];
    py::object x1 = box.attr("x1");
    py::object y1 = box.attr("y1");
    std::int64_t face_w = py::cast<std::int64_t>(box.attr("x2")) - py::cast<std::int64_t>(x1);
    std::int64_t face_h = py::cast<std::int64_t>(box.attr("y2")) - py::cast<std::int64_t>(y1);
    if (!int_value(x1, INT64_MIN / 2, INT64_MAX / 2, job.x1) ||
        !int_value(y1, INT64_MIN / 2, INT64_MAX / 2, job.y1) || face_w < 0 || face_h < 0 ||
        face_w > INT_MAX || face_h > INT_MAX)
        return py::object();
    job.face_w = static_cast<int>(face_w);
    job.face_h = static_cast<int>(face_h);
    if (!packed_view(lip, job.lip)) return py::object();
    if (face_w > 0 && face_h > 0 && job.lip.empty()) return py::object();

    // The mask: the cached one, or its JPEG to decode with the rest (into an array that
    // the cache then keeps). A mask of another size leaves the error to the named path.
    py::object mask;
    py::bytes mask_jpeg;
    {
        vx::HostLockHold hold(self.attr("_mask_lock"));
        py::object cached = self.attr("_cached_mask");
        if (!cached.is_none() && equals(self.attr("_cached_mask_idx"), frame_index)) {
            mask = cached;
        } else {
            py::object masks = data.attr("face_masks");
            if (length(masks) == 0) return py::object();
            py::object entry = masks[frame_index];
            if (!PyBytes_CheckExact(entry.ptr()) || PyBytes_GET_SIZE(entry.ptr()) == 0)
                return py::object();
            mask_jpeg = py::reinterpret_borrow<py::bytes>(entry);
        }
    }
    if (mask) {
        if (!packed_view(mask, job.mask)) return py::object();
        if (job.mask.width != face_w || job.mask.height != face_h) return py::object();
    } else {
        std::string_view jpeg = vx::view(mask_jpeg);
        job.mask_jpeg = reinterpret_cast<const std::uint8_t*>(jpeg.data());
        job.mask_jpeg_size = jpeg.size();
        imaging::JpegSize size;
        try {
            size = imaging::jpeg_size(job.mask_jpeg, job.mask_jpeg_size);
        } catch (const std::exception&) {
            return py::object();
        }
        if (size.width != face_w || size.height != face_h) return py::object();
        auto decoded = py::array_t<std::uint8_t>(std::vector<py::ssize_t>{size.height, size.width, 3});
        job.mask_out = {decoded.mutable_data(), size.height, size.width,
                        static_cast<std::ptrdiff_t>(size.width) * 3};
        mask = std::move(decoded);
    }
    job.native_w = static_cast<int>(std::clamp<std::int64_t>(native_extent(reader, "_width"), 0, INT_MAX));
    job.native_h = static_cast<int>(std::clamp<std::int64_t>(native_extent(reader, "_height"), 0, INT_MAX));
    job.output_w = output_width;

    OwnedImage frame;
    std::exception_ptr failure;
    {
        vx::NoGil release;
        try {
            frame = composite(job);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (job.mask_out.data && job.mask_decoded) {
        vx::HostLockHold hold(self.attr("_mask_lock"));
        self.attr("_cached_mask") = mask;
        self.attr("_cached_mask_idx") = frame_index;
    }
    if (failure) std::rethrow_exception(failure);
    return image_array(std::move(frame));
}

// get_blended_frame's arguments, checked as its own.
struct BlendArgs {
    std::int64_t index;
    py::int_ frame_index, cluster, clusters;

    BlendArgs(py::handle frame_idx, py::handle cluster_idx, py::handle num_clusters)
        : index(vx::arg_int(frame_idx, "get_blended_frame", "frame_idx")),
          frame_index(index),
          cluster(vx::arg_int(cluster_idx, "get_blended_frame", "cluster_idx")),
          clusters(vx::arg_int(num_clusters, "get_blended_frame", "num_clusters")) {}

    py::object natively(py::object self, std::int64_t output_width) const {
        return blended_natively(std::move(self), frame_index, index, cluster, clusters, output_width);
    }
};

py::object get_blended_frame(py::object self, py::object frame_idx, py::object cluster_idx,
                             py::object num_clusters) {
    BlendArgs args(frame_idx, cluster_idx, num_clusters);
    py::object frame = args.natively(self, 0);
    if (frame) return frame;
    return blended_by_name(self, args.frame_index, args.cluster, args.clusters);
}

// For the generator: the blended frame already scaled to output_width (height following,
// as the generator scales), made in the same native stretch, or None where the store
// would not make it natively; the generator then blends by name and scales itself.
py::object blend_for_output(py::object self, py::object frame_idx, py::object cluster_idx,
                            py::object num_clusters, py::object output_width) {
    BlendArgs args(frame_idx, cluster_idx, num_clusters);
    std::int64_t width = vx::arg_int(output_width, "_blend_for_output", "output_width");
    if (width > INT_MAX) return py::none();
    py::object frame = args.natively(self, width);
    return frame ? frame : py::none();
}

PyObject* held(py::object obj) { return obj.release().ptr(); }

}  // namespace

void define_compositing(py::handle cls) {
    def_method(cls, "_get_mask", &get_mask, py::arg("frame_idx"));
    def_method(cls, "get_blended_frame", &get_blended_frame, py::arg("frame_idx"),
               py::arg("cluster_idx"), py::arg("num_clusters"));
    def_method(cls, "_blend_for_output", &blend_for_output, py::arg("frame_idx"),
               py::arg("cluster_idx"), py::arg("num_clusters"), py::arg("output_width"));
    own.get_original_frame = held(cls.attr("get_original_frame"));
    own.get_avatar_frame = held(cls.attr("get_avatar_frame"));
    own.get_mask = held(cls.attr("_get_mask"));
    own.decode_jpeg = held(global("decode_jpeg"));
    own.resize_image = held(global("resize_image"));
    own.blend_face_region = held(global("blend_face_region"));
    py::object capsule = py::module_::import("velatrix.engine.quillon").attr("_frame_source");
    own.source_of = reinterpret_cast<vx::FrameSourceOf>(
        PyCapsule_GetPointer(capsule.ptr(), vx::kFrameSourceCapsule));
    if (!own.source_of) throw py::error_already_set();
}

}  // namespace framiq
