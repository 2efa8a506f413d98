#include "framiq/native_blend.hpp"

#include "common/globals.hpp"
#include "common/host_lock.hpp"
#include "common/nogil.hpp"
#include "common/on_failure.hpp"
#include "common/scaling.hpp"
#include "framiq/blend_steps.hpp"
#include "framiq/composite.hpp"

#include "_imaging/jpeg.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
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
    // tessaro's lip-frame readers: the type, its get and its size.
    struct LipReader {
        PyObject* type = nullptr;
        PyObject* get = nullptr;
        PyObject* size = nullptr;
    };
    LipReader lip_readers[2];
};
OwnParts own;

// The function behind a method of a class, held for good.
PyObject* held_function(py::object method) {
    if (PyInstanceMethod_Check(method.ptr()))
        method = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(method.ptr()));
    return method.release().ptr();
}

bool is_own_global(const char* name, PyObject* original) { return global(name).ptr() == original; }

// tessaro's lip-frame readers, held once tessaro is imported (the store never imports it:
// a reader of its own exists only then).
bool have_lip_readers() {
    if (own.lip_readers[0].type) return true;
    PyObject* module = PyImport_GetModule(py::str("velatrix.engine.tessaro").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object tessaro = py::reinterpret_steal<py::object>(module);
    const char* names[] = {"BlobReader", "PatchReader"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        py::object type = tessaro.attr(names[i]);
        own.lip_readers[i] = {type.ptr(), held_function(type.attr("get")), held_function(type.attr("size"))};
        type.release();
    }
    return true;
}

// Whether `reader` is one of tessaro's lip-frame readers with its own methods: nothing
// outside sees when its frames are read.
bool is_own_lip_reader(py::handle reader) {
    if (!have_lip_readers()) return false;
    for (const auto& own_reader : own.lip_readers) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(reader.ptr())) == own_reader.type)
            return vx::is_own_method(reader, "get", own_reader.get) &&
                   vx::is_own_method(reader, "size", own_reader.size);
    }
    return false;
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
    bool lip_first = false;
    Size at_face;
    Size native;
    Size output;
};

// The one test that the native stretches may stand in for the blend's calls by name:
// every method and function it would call is the package's own (a replacement on the
// class, the instance or the module is called by name instead), the recorded frames
// come from an MP4VideoReader that is open, and the values the pixel work takes are
// ordinary ones. It only reads attributes: where one fails, the steps by name meet the
// same failure in their own order.
Start native_start(py::handle self, std::int64_t index, const Output* output) {
    if (!own.source_of) return {};
    if (output && (!vx::is_own_method(self, "get_blended_frame", own.get_blended_frame) ||
                   output->resize.ptr() != own.resize_image))
        return {};
    if (!vx::is_own_method(self, "get_original_frame", own.get_original_frame) ||
        !vx::is_own_method(self, "get_avatar_frame", own.get_avatar_frame) ||
        !vx::is_own_method(self, "_get_mask", own.get_mask) ||
        !is_own_global("decode_jpeg", own.decode_jpeg) ||
        !is_own_global("resize_image", own.resize_image) ||
        !is_own_global("blend_face_region", own.blend_face_region))
        return {};

    py::object reader = self.attr("_original_frame_reader");
    if (reader.is_none()) return {};
    Start start;
    start.source = own.source_of(reader.ptr());  // throws for a closed reader
    if (!start.source || !vx::is_own_method(reader, "get", own.reader_get)) return {};
    const std::int64_t count = start.source->frame_count();
    start.at = index < 0 ? index + count : index;
    if (start.at < 0 || start.at >= count) return {};

    start.lip_first = is_own_lip_reader(self.attr("_avatar_reader"));

    py::object data = self.attr("_data");
    if (data.is_none()) return {};
    auto [face_w, face_h] = unpack_pair(data.attr("frame_wh"));
    if (!positive_int(face_w, start.at_face.width) || !positive_int(face_h, start.at_face.height))
        return {};

    Size shown = start.at_face;
    if (auto native = upscaled_size(reader, [&] { return std::make_pair(shown.width, shown.height); })) {
        if (native->first > INT_MAX || native->second > INT_MAX) return {};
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

Start checked_start(py::handle self, std::int64_t index, const Output* output) {
    try {
        return native_start(self, index, output);
    } catch (const std::exception&) {
        return {};
    }
}

// The face box and the lip frame as the pixel work takes them; false for values it
// does not take, which the engine's blend_face_region then meets by name.
bool take_box_and_lip(const FaceBox& box, py::handle lip, BlendJob& job) {
    if (!int_value(box.x1, INT64_MIN / 2, INT64_MAX / 2, job.x1) ||
        !int_value(box.y1, INT64_MIN / 2, INT64_MAX / 2, job.y1) || box.width < 0 || box.height < 0 ||
        box.width > INT_MAX || box.height > INT_MAX || !packed_view(lip, job.lip))
        return false;
    job.face_w = static_cast<int>(box.width);
    job.face_h = static_cast<int>(box.height);
    return job.face_w == 0 || job.face_h == 0 || !job.lip.empty();
}

// The size in the header of a mask's JPEG bytes, when the native decode takes them.
std::optional<imaging::JpegSize> jpeg_header(py::handle jpeg) {
    if (!PyBytes_CheckExact(jpeg.ptr()) || PyBytes_GET_SIZE(jpeg.ptr()) == 0) return std::nullopt;
    std::string_view bytes = vx::view(py::reinterpret_borrow<py::bytes>(jpeg));
    try {
        return imaging::jpeg_size(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const std::exception&) {
        return std::nullopt;  // the engine's decode raises its own error
    }
}

// The mask, under the lock as by name: the cached one, else the frame's JPEG (returned
// too, to keep it alive) set up in `job` to decode with the blend into the mask
// returned, which the cache keeps once it holds the mask. A JPEG that the native decode
// does not take or of another size than the box, and every mask of a blend that goes on
// by name, the engine's decode_jpeg decodes here.
MaskLookup native_mask(py::handle self, const py::int_& frame_index, const FaceBox& box, bool natively,
                       BlendJob& job) {
    vx::HostLockHold hold(self.attr("_mask_lock"));
    MaskLookup found = look_up_mask(self, frame_index);
    if (!found.jpeg) return found;
    auto size = natively ? jpeg_header(found.jpeg) : std::nullopt;
    if (!size || size->width != box.width || size->height != box.height)
        return {decode_and_keep_mask(self, frame_index, found.jpeg)};
    std::string_view bytes = vx::view(py::reinterpret_borrow<py::bytes>(found.jpeg));
    job.mask_jpeg = reinterpret_cast<const std::uint8_t*>(bytes.data());
    job.mask_jpeg_size = bytes.size();
    auto decoded = py::array_t<std::uint8_t>(std::vector<py::ssize_t>{size->height, size->width, 3});
    job.mask_out = {decoded.mutable_data(), size->height, size->width,
                    static_cast<std::ptrdiff_t>(size->width) * 3};
    return {std::move(decoded), found.jpeg};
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

// The steps, and so their errors, come in the order of the steps by name: the recorded
// frame, the lip frame, the face box, the mask and the size check, then the blend and
// the scaling (a lip reader that nothing outside sees may be read earlier).
py::object blend_natively(py::handle self, const BlendArgs& args, const Output* output) {
    Start start = checked_start(self, args.index, output);
    if (!start.source) return py::object();

    auto read_lip = [&] {
        return self.attr("get_avatar_frame")(args.frame_index, args.cluster, args.clusters);
    };
    // The lip frame of a reader of the package's own is read before the recorded frame,
    // unseen: the threads of a blend pool then come to the recorded video's one decoder
    // in a steadier order. Its error waits for the recorded frame's, which comes first.
    py::object lip;
    std::exception_ptr lip_failure;
    if (start.lip_first) {
        try {
            lip = read_lip();
        } catch (py::error_already_set&) {
            lip_failure = std::current_exception();
        }
    }
    // The recorded frame, read at the face data's size: a new frame of this call's own.
    Frame frame;
    {
        vx::NoGil release;
        frame = read_recorded(*start.source, start.at, start.at_face,
                              !start.native.empty() || !start.output.empty());
    }
    if (lip_failure) std::rethrow_exception(lip_failure);
    if (!start.lip_first) lip = read_lip();
    FaceBox box = face_box(self, args.frame_index);

    BlendJob job;
    job.native = start.native;
    job.output = start.output;
    bool natively = take_box_and_lip(box, lip, job);
    MaskLookup masked = native_mask(self, args.frame_index, box, natively, job);
    py::object& mask = masked.mask;
    if (!job.mask_out.data) {  // a JPEG to decode has the box's size
        check_mask_size(image_size(mask), box);
        natively = natively && packed_view(mask, job.mask);
    }
    if (!natively) return blend_by_name(self, image_array(frame.release()), box, lip, mask);

    OwnedImage blended;
    std::exception_ptr failure;
    {
        vx::NoGil release;
        vx::on_failure([&] { blended = blend_and_scale(std::move(frame), job); },
                       [&] { failure = std::current_exception(); });
    }
    if (job.mask_decoded) {
        vx::HostLockHold hold(self.attr("_mask_lock"));
        keep_mask(self, args.frame_index, mask);
    }
    if (failure) std::rethrow_exception(failure);
    return image_array(std::move(blended));
}

}  // namespace framiq
