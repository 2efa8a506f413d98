#include "framiq/blend_gate.hpp"

#include "common/module_globals.hpp"
#include "common/scaling.hpp"
#include "framiq/blend_steps.hpp"

#include <climits>
#include <iterator>
#include <stdexcept>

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
    PyObject* OwnParts::*function;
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
constexpr const char* kBlendReplaced = "VideoData.get_blended_frame is replaced";

// The one test that the native stretches may stand in for the blend's calls by name:
// every method and function it would call is the package's own (a replacement on the
// class, the instance or the module is called by name instead), the recorded frames
// come from an MP4VideoReader that is open, and the values the pixel work takes are
// ordinary ones. Null when they may (`start` then says where to start), else why not.
const char* gate(py::handle self, std::int64_t index, const Output* output, Start& start) {
    if (!own.source_of) return why::kPartsUnknown;
    if (output) {
        if (!vx::is_own_method(self, "get_blended_frame", own.get_blended_frame)) return kBlendReplaced;
        if (output->resize.ptr() != own.resize_image) return why::kOutputResize;
    }
    for (const OwnPart& part : kOwnMethods)
        if (!vx::is_own_method(self, part.name, own.*part.function)) return part.replaced;
    for (const OwnPart& part : kOwnGlobals)
        if (!is_own_global(part.name, own.*part.function)) return part.replaced;

    py::object reader = self.attr("_original_frame_reader");
    if (reader.is_none()) return why::kNoReader;
    try {
        start.source = own.source_of(reader.ptr());
    } catch (const std::runtime_error&) {  // what a closed reader throws
        return why::kReaderClosed;
    }
    if (!start.source) return why::kNotMp4;
    if (!vx::is_own_method(reader, "get", own.reader_get)) return why::kReaderGet;
    const std::int64_t count = start.source->frame_count();
    start.at = index < 0 ? index + count : index;
    if (start.at < 0 || start.at >= count) return why::kOutsideVideo;

    start.lip_first = is_own_lip_reader(self.attr("_avatar_reader"));

    py::object data = self.attr("_data");
    if (data.is_none()) return why::kNoFaceData;
    auto [face_w, face_h] = unpack_pair(data.attr("frame_wh"));
    if (!positive_int(face_w, start.at_face.width) || !positive_int(face_h, start.at_face.height))
        return why::kFrameWh;

    Size shown = start.at_face;
    if (auto native = upscaled_size(reader, [&] { return std::make_pair(shown.width, shown.height); })) {
        if (native->first > INT_MAX || native->second > INT_MAX) return why::kNativeSize;
        start.native = shown = {static_cast<int>(native->first), static_cast<int>(native->second)};
    }
    if (output) {
        // An output size the rule refuses is left to the caller's scaling, after the blend.
        try {
            auto scaled = vx::output_extent(output->width, shown.width, shown.height);
            if (scaled && scaled->first <= INT_MAX && scaled->second <= INT_MAX)
                start.output = {static_cast<int>(scaled->first), static_cast<int>(scaled->second)};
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
const char* native_start(py::handle self, std::int64_t index, const Output* output, Start& start) {
    try {
        return gate(self, index, output, start);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return why::kReadRaised;
    } catch (const py::builtin_exception&) {  // the host's error, raised here (an unpack)
        return why::kReadRaised;
    }
}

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

}  // namespace framiq
