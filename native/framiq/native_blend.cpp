#include "framiq/native_blend.hpp"

#include "common/globals.hpp"
#include "common/host_lock.hpp"
#include "common/nogil.hpp"
#include "common/scaling.hpp"
#include "framiq/blend_steps.hpp"
#include "framiq/composite.hpp"

#include "_imaging/jpeg.hpp"

#include <pybind11/numpy.h>

#include <cxxabi.h>

#include <climits>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

namespace framiq {

namespace {

// What the blend calls by name, as the package defines it, and quillon's reader of
// recorded frames without the GIL. References are held for the life of the process.
struct OwnParts {
    PyObject* get_blended_frame = nullptr;
    PyObject* get_original_frame = nullptr;
    PyObject* get_avatar_frame = nullptr;
    PyObject* get_mask = nullptr;
    PyObject* reader_get = nullptr;
    PyObject* decode_jpeg = nullptr;
    PyObject* resize_image = nullptr;
    PyObject* blend_face_region = nullptr;
    vx::FrameSourceOf source_of = nullptr;
};
OwnParts own;

// The function behind a method of a class, held for good.
PyObject* held_function(py::object method) {
    if (PyInstanceMethod_Check(method.ptr()))
        method = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(method.ptr()));
    return method.release().ptr();
}

bool is_own_global(const char* name, PyObject* original) { return global(name).ptr() == original; }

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

bool positive_int(py::handle obj, int& out) {
    std::int64_t v = 0;
    if (!int_value(obj, 1, INT_MAX, v)) return false;
    out = static_cast<int>(v);
    return true;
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

// Where a native blend starts: the recorded frame's source, its position and the
// sizes the frame goes through.
struct Start {
    std::shared_ptr<vx::NativeFrameSource> source;
    std::int64_t at = 0;
    Size at_face;
    Size native;
    Size output;
};

// The one test that the native stretches may stand in for the blend's calls by name:
// every method and function it would call is the package's own (a replacement on the
// class, the instance or the module is called by name instead), the recorded frames
// come from an MP4VideoReader that is open, and the values the pixel work takes are
// ordinary ones. Reads attributes only; nothing of the blend has run when it says no.
Start native_start(py::handle self, std::int64_t index, const Output* output) {
    Start no;
    if (!own.source_of) return no;
    if (output && (!vx::is_own_method(self, "get_blended_frame", own.get_blended_frame) ||
                   output->resize.ptr() != own.resize_image))
        return no;
    if (!vx::is_own_method(self, "get_original_frame", own.get_original_frame) ||
        !vx::is_own_method(self, "get_avatar_frame", own.get_avatar_frame) ||
        !vx::is_own_method(self, "_get_mask", own.get_mask) ||
        !is_own_global("decode_jpeg", own.decode_jpeg) ||
        !is_own_global("resize_image", own.resize_image) ||
        !is_own_global("blend_face_region", own.blend_face_region))
        return no;

    py::object reader = self.attr("_original_frame_reader");
    if (reader.is_none()) return no;
    Start start;
    try {
        start.source = own.source_of(reader.ptr());
    } catch (const std::exception&) {
        return no;  // a closed reader: get() raises in its own order
    }
    if (!start.source || !vx::is_own_method(reader, "get", own.reader_get)) return no;
    const std::int64_t count = start.source->frame_count();
    start.at = index < 0 ? index + count : index;
    if (start.at < 0 || start.at >= count) return no;

    py::object data = self.attr("_data");
    if (data.is_none()) return no;
    auto [face_w, face_h] = unpack_pair(data.attr("frame_wh"));
    if (!positive_int(face_w, start.at_face.width) || !positive_int(face_h, start.at_face.height))
        return no;

    Size shown = start.at_face;
    if (auto native = upscaled_size(reader, [&] { return std::make_pair(shown.width, shown.height); })) {
        if (native->first > INT_MAX || native->second > INT_MAX) return no;
        start.native = shown = {static_cast<int>(native->first), static_cast<int>(native->second)};
    }
    if (output) {
        // An output size the rule refuses is left to the caller's scaling, after the blend.
        try {
            auto scaled = vx::output_extent(output->width, shown.width, shown.height);
            if (scaled && scaled->first <= INT_MAX && scaled->second <= INT_MAX)
                start.output = {static_cast<int>(scaled->first), static_cast<int>(scaled->second)};
        } catch (const std::exception&) {
        }
    }
    return start;
}

}  // namespace

BlendArgs::BlendArgs(py::handle frame_idx, py::handle cluster_idx, py::handle num_clusters)
    : index(vx::arg_int(frame_idx, "get_blended_frame", "frame_idx")),
      frame_index(index),
      cluster(vx::arg_int(cluster_idx, "get_blended_frame", "cluster_idx")),
      clusters(vx::arg_int(num_clusters, "get_blended_frame", "num_clusters")) {}

void remember_own_parts(py::handle video_data) {
    own.get_blended_frame = held_function(video_data.attr("get_blended_frame"));
    own.get_original_frame = held_function(video_data.attr("get_original_frame"));
    own.get_avatar_frame = held_function(video_data.attr("get_avatar_frame"));
    own.get_mask = held_function(video_data.attr("_get_mask"));
    own.decode_jpeg = global("decode_jpeg").release().ptr();
    own.resize_image = global("resize_image").release().ptr();
    own.blend_face_region = global("blend_face_region").release().ptr();
    py::module_ quillon = py::module_::import("velatrix.engine.quillon");
    own.reader_get = held_function(quillon.attr("MP4VideoReader").attr("get"));
    py::object capsule = quillon.attr("_frame_source");
    own.source_of = reinterpret_cast<vx::FrameSourceOf>(
        PyCapsule_GetPointer(capsule.ptr(), vx::kFrameSourceCapsule));
    if (!own.source_of) throw py::error_already_set();
}

py::object blend_natively(py::handle self, const BlendArgs& args, const Output* output) {
    Start start = native_start(self, args.index, output);
    if (!start.source) return py::object();

    // The recorded frame, read at the face data's size: a new frame of this call's own.
    Frame frame;
    {
        vx::NoGil release;
        frame = read_recorded(*start.source, start.at, start.at_face,
                              !start.native.empty() || !start.output.empty());
    }
    py::object lip = self.attr("get_avatar_frame")(args.frame_index, args.cluster, args.clusters);
    FaceBox box = face_box(self, args.frame_index);

    BlendJob job;
    job.native = start.native;
    job.output = start.output;
    bool natively = int_value(box.x1, INT64_MIN / 2, INT64_MAX / 2, job.x1) &&
                    int_value(box.y1, INT64_MIN / 2, INT64_MAX / 2, job.y1) && box.width >= 0 &&
                    box.height >= 0 && box.width <= INT_MAX && box.height <= INT_MAX &&
                    packed_view(lip, job.lip) && (box.width == 0 || box.height == 0 || !job.lip.empty());
    job.face_w = static_cast<int>(box.width);
    job.face_h = static_cast<int>(box.height);

    // The mask: the cached one, else its JPEG decoded with the blend into an array that
    // the cache then keeps. A JPEG that the decode would refuse, or of another size than
    // the box, goes through the engine's decode under the lock, as by name.
    py::object mask;
    py::bytes jpeg;
    {
        vx::HostLockHold hold(self.attr("_mask_lock"));
        MaskLookup found = look_up_mask(self, args.frame_index);
        mask = found.mask;
        if (found.jpeg) {
            imaging::JpegSize size;
            bool ready = natively && PyBytes_CheckExact(found.jpeg.ptr()) && length(found.jpeg) > 0;
            if (ready) {
                std::string_view bytes = vx::view(found.jpeg);
                try {
                    size = imaging::jpeg_size(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size());
                } catch (const std::exception&) {
                    ready = false;
                }
            }
            if (ready && size.width == box.width && size.height == box.height) {
                jpeg = py::reinterpret_borrow<py::bytes>(found.jpeg);
                auto decoded = py::array_t<std::uint8_t>(std::vector<py::ssize_t>{size.height, size.width, 3});
                job.mask_out = {decoded.mutable_data(), size.height, size.width,
                                static_cast<std::ptrdiff_t>(size.width) * 3};
                mask = std::move(decoded);
            } else {
                mask = decode_and_keep_mask(self, args.frame_index, found.jpeg);
            }
        }
    }
    if (!job.mask_out.data) {
        check_mask_size(image_size(mask), box);
        natively = natively && packed_view(mask, job.mask);
    }
    if (!natively) return blend_by_name(self, image_array(frame.release()), box, lip, mask);

    std::string_view bytes = vx::view(jpeg);
    job.mask_jpeg = reinterpret_cast<const std::uint8_t*>(bytes.data());
    job.mask_jpeg_size = bytes.size();
    OwnedImage blended;
    std::exception_ptr failure;
    {
        vx::NoGil release;
        try {
            blended = blend_and_scale(std::move(frame), job);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (job.mask_decoded) {
        vx::HostLockHold hold(self.attr("_mask_lock"));
        keep_mask(self, args.frame_index, mask);
    }
    if (failure) std::rethrow_exception(failure);
    return image_array(std::move(blended));
}

}  // namespace framiq
