#include "framiq/blend_gate.hpp"

#include "common/module_globals.hpp"
#include "common/scaling.hpp"
#include "framiq/blend_steps.hpp"
#include "framiq/store_state.hpp"

#include "_imaging/jpeg.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace framiq {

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

namespace {

// What the blend calls by name, as the package defines it, and quillon's reader of
// recorded frames without the GIL.
struct OwnParts {
    vx::OwnFunction get_blended_frame, get_original_frame, get_avatar_frame, get_mask, reader_get;
    vx::OwnFunction decode_jpeg, resize_image, blend_face_region;
    vx::FrameSourceOf source_of = nullptr;
    // tessaro's lip-frame readers: the type, its get and its size.
    struct LipReader {
        py::handle type;  // held by tessaro's module for the process's life
        vx::OwnFunction get, size;
    };
    LipReader lip_readers[2];
};
OwnParts own;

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
        vx::OwnFunction get(type.attr("get")), size(type.attr("size"));
        own.lip_readers[i] = {type.release(), get, size};
    }
    return true;
}

// Whether `reader` is one of tessaro's lip-frame readers with its own methods: nothing
// outside sees when its frames are read.
bool is_own_lip_reader(py::handle reader) {
    if (!have_lip_readers()) return false;
    for (const auto& own_reader : own.lip_readers) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(reader.ptr())) == own_reader.type.ptr())
            return own_reader.get.bound_to(reader, "get") && own_reader.size.bound_to(reader, "size");
    }
    return false;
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

// The face box and the lip frame as the pixel work takes them; false for values it
// does not take, which the engine's blend_face_region then meets by name.
bool takes_box_and_lip(const FaceBox& box, py::handle lip, BlendJob& job) {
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
    } catch (const std::invalid_argument&) {
        return std::nullopt;  // bytes that are no JPEG: the engine's decode raises its own error
    }
}

bool positive_int(py::handle obj, int& out) {
    std::int64_t v = 0;
    if (!int_value(obj, 1, INT_MAX, v)) return false;
    out = static_cast<int>(v);
    return true;
}

// A method or an engine function that the blend calls by name, and what the gate says
// when it is not the package's own.
struct OwnPart {
    const char* name;
    vx::OwnFunction OwnParts::*function;
    const char* replaced;
};
constexpr OwnPart kOwnMethods[] = {
    {"get_original_frame", &OwnParts::get_original_frame, "VideoData.get_original_frame is replaced"},
    {"get_avatar_frame", &OwnParts::get_avatar_frame, "VideoData.get_avatar_frame is replaced"},
    {"_get_mask", &OwnParts::get_mask, "VideoData._get_mask is replaced"},
};
constexpr OwnPart kOwnGlobals[] = {
    {"decode_jpeg", &OwnParts::decode_jpeg, "framiq.decode_jpeg is replaced"},
    {"resize_image", &OwnParts::resize_image, "framiq.resize_image is replaced"},
    {"blend_face_region", &OwnParts::blend_face_region, "framiq.blend_face_region is replaced"},
};
// The one test that the native stretches may stand in for the blend's calls by name:
// every method and function it would call is the package's own (a replacement on the
// class, the instance or the module is called by name instead), the recorded frames
// come from an MP4VideoReader that is open, and the values the pixel work takes are
// ordinary ones. Null when they may (`plan` then says how), else why not.
const char* gate(py::handle self, std::int64_t index, const Output* output, Plan& plan) {
    if (!own.source_of) return why::kPartsUnknown;
    for (const OwnPart& part : kOwnMethods)
        if (!(own.*part.function).bound_to(self, part.name)) return part.replaced;
    for (const OwnPart& part : kOwnGlobals)
        if (!(own.*part.function).is(global(part.name))) return part.replaced;

    py::object reader = state::original_frame_reader(self);
    if (reader.is_none()) return why::kNoReader;
    try {
        plan.source = own.source_of(reader.ptr());
    } catch (const std::runtime_error&) {  // what a closed reader throws
        return why::kReaderClosed;
    }
    if (!plan.source) return why::kNotMp4;
    if (!own.reader_get.bound_to(reader, "get")) return why::kReaderGet;
    const std::int64_t count = plan.source->frame_count();
    plan.at = index < 0 ? index + count : index;
    if (plan.at < 0 || plan.at >= count) return why::kOutsideVideo;

    plan.lip_first = is_own_lip_reader(state::avatar_reader(self));

    py::object data = state::face_data(self);
    if (data.is_none()) return why::kNoFaceData;
    auto [face_w, face_h] = unpack_pair(record::frame_wh(data));
    if (!positive_int(face_w, plan.at_face.width) || !positive_int(face_h, plan.at_face.height))
        return why::kFrameWh;

    Size shown = plan.at_face;
    if (auto native = upscaled_size(reader, [&] { return std::make_pair(shown.width, shown.height); })) {
        if (native->first > INT_MAX || native->second > INT_MAX) return why::kNativeSize;
        plan.native = shown = {static_cast<int>(native->first), static_cast<int>(native->second)};
    }
    if (output) {
        // An output size the rule refuses is left to the caller's scaling, after the blend.
        try {
            auto scaled = vx::output_extent(output->width, shown.width, shown.height);
            if (scaled && scaled->first <= INT_MAX && scaled->second <= INT_MAX)
                plan.output = {static_cast<int>(scaled->first), static_cast<int>(scaled->second)};
        } catch (const std::invalid_argument&) {
        } catch (const std::overflow_error&) {
        }
    }
    return nullptr;
}

}  // namespace

// The gate only reads: where a read fails with an error of the host, the steps by name
// meet the same failure in their own order. Any other failure (an interrupt, a failure
// of this process's own) passes through.
const char* native_plan(py::handle self, std::int64_t index, const Output* output, Plan& plan) {
    try {
        return gate(self, index, output, plan);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return why::kReadRaised;
    } catch (const py::builtin_exception&) {  // the host's error, raised here (an unpack)
        return why::kReadRaised;
    }
}

const char* plan_rest(Plan& plan, const FaceBox& box, py::handle lip, const MaskLookup& mask, BlendJob& job) {
    plan.mask_in_stretch = plan.recorded_in_stretch = false;
    if (!takes_box_and_lip(box, lip, job)) return why::kBoxOrLip;
    if (mask.jpeg) {
        auto size = jpeg_header(mask.jpeg);
        plan.recorded_in_stretch = plan.mask_in_stretch =
            size && size->width == box.width && size->height == box.height;
        return nullptr;
    }
    if (!takes_mask(mask.mask, job)) return why::kMask;
    plan.recorded_in_stretch = true;
    return nullptr;
}

bool takes_mask(py::handle mask, BlendJob& job) { return packed_view(mask, job.mask); }

bool own_blend(py::handle self) { return own.get_blended_frame.bound_to(self, "get_blended_frame"); }

bool own_resize(py::handle resize) { return own.resize_image.is(resize); }

void remember_own_parts(py::handle video_data) {
    own.get_blended_frame = vx::OwnFunction(video_data.attr("get_blended_frame"));
    for (const OwnPart& part : kOwnMethods) own.*part.function = vx::OwnFunction(video_data.attr(part.name));
    for (const OwnPart& part : kOwnGlobals) own.*part.function = vx::OwnFunction(global(part.name));
    py::module_ quillon = py::module_::import("velatrix.engine.quillon");
    own.reader_get = vx::OwnFunction(quillon.attr("MP4VideoReader").attr("get"));
    py::object capsule = quillon.attr("_frame_source");
    own.source_of = reinterpret_cast<vx::FrameSourceOf>(
        PyCapsule_GetPointer(capsule.ptr(), vx::kFrameSourceCapsule));
    if (!own.source_of) throw py::error_already_set();
}

}  // namespace framiq
