// Bindings of the frame codecs behind velatrix.engine.compression.
#include "arrays.hpp"
#include "bindings.hpp"
#include "frame_codec.hpp"
#include "frame_file.hpp"
#include "jpeg.hpp"

#include "common/args.hpp"
#include "common/nogil.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace imaging {
namespace {

// Quality passed to jpeg_encode_bgr by encode_jpeg. The docstring of encode_jpeg also states 95,
// so the two change together.
constexpr int kJpegQuality = 95;

// Points into the bytes object's own buffer and is valid only while `b` lives. For that reason
// decode_raw passes `b` as the base of its array.
const std::uint8_t* bytes_of(const py::bytes& b) {
    return reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr()));
}

// A bytes object of `size` bytes to be filled in, later cut down by shrink_bytes.
py::bytes new_bytes(std::size_t size) {
    // PyBytes_FromStringAndSize takes a Py_ssize_t, so a size beyond its range is refused before
    // the cast could make it negative.
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::overflow_error("image too large");
    // A null source pointer yields an uninitialised buffer. The caller must fill every byte or cut
    // the object down with shrink_bytes.
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(obj);
}

// Writing into a bytes object is done only right after new_bytes, while no Python code holds it
// yet.
std::uint8_t* writable_bytes(py::bytes& b) { return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b.ptr())); }

py::bytes shrink_bytes(py::bytes b, std::size_t size) {
    // _PyBytes_Resize works on the object's only reference and may replace it, so ownership is
    // taken out of `b` and handed back through reinterpret_steal.
    PyObject* obj = b.release().ptr();
    if (_PyBytes_Resize(&obj, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(obj);
}

// A frame to encode: a non-empty image with packed rows.
InImage arg_frame(py::handle obj, const char* where) {
    InImage in = arg_image(obj, where, "frame");
    // Empty frames stop here, so no encoder ever sees a zero height or width.
    if (in.view.empty()) throw py::value_error(std::string(where) + "() argument 'frame' is empty");
    // The encoders need packed rows. A view with padded or reversed rows is copied into a
    // C-contiguous array and rebuilt over the copy, whose stride is row_bytes, e.g. 1920 bytes for
    // a width of 640.
    if (in.view.stride != static_cast<std::ptrdiff_t>(in.view.row_bytes())) {
        in.array = py::array::ensure(in.array, py::array::c_style);
        // ensure gives a null array with a Python error set when the copy fails.
        if (!in.array) throw py::error_already_set();
        in.view = ImageView{static_cast<const std::uint8_t*>(in.array.data()), in.view.height, in.view.width,
                            static_cast<std::ptrdiff_t>(in.view.row_bytes())};
    }
    return in;
}

py::array decode_jpeg(py::object data) {
    py::bytes b = vx::arg_bytes(data, "decode_jpeg", "data");
    std::string_view v = vx::view(b);
    // Empty data is refused before any decoder handle is used.
    if (v.empty()) throw std::invalid_argument("decode_jpeg() argument 'data' is empty");
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    // Only the header is read here, and its size is checked against the data length, so the output
    // array is allocated only for a plausible image.
    JpegSize size = jpeg_size(p, v.size());
    OutImage out = new_image(size.height, size.width);
    {
        // `b` stays referenced by this function, so `p` remains valid while the GIL is released.
        vx::NoGil release;
        jpeg_decode_bgr(p, v.size(), out.view);
    }
    return out.array;
}

// Encodes a frame into a bytes object of `bound(view)` bytes, then cuts it to the
// length that `encode(view, out, capacity)` reports.
template <class Bound, class Encode>
py::bytes encode_to_bytes(py::object frame, Bound bound, Encode encode) {
    // Error messages name encode_image, the Python-level name, rather than this function.
    InImage in = arg_frame(frame, "encode_image");
    py::bytes out = new_bytes(bound(in.view));
    std::uint8_t* dst = writable_bytes(out);
    // The capacity is read back from the object, so the encoder is told exactly what new_bytes
    // allocated.
    std::size_t capacity = static_cast<std::size_t>(PyBytes_GET_SIZE(out.ptr()));
    std::size_t written;
    {
        vx::NoGil release;
        // The encoder runs without the GIL. `in.array` keeps the source pixels alive and `out`
        // keeps `dst` alive.
        written = encode(in.view, dst, capacity);
    }
    // `written` is at most `capacity`, so the bytes object is only ever cut down.
    return shrink_bytes(std::move(out), written);
}

py::bytes encode_jpeg(py::object frame) {
    return encode_to_bytes(
        frame, [](ImageView v) { return jpeg_encode_bound(v.width, v.height); },
        [](ImageView v, std::uint8_t* out, std::size_t capacity) {
            return jpeg_encode_bgr(v, kJpegQuality, out, capacity);
        });
}

py::bytes encode_raw(py::object frame) {
    InImage in = arg_frame(frame, "encode_image");
    // The frame is packed, so the pixels are one contiguous block. For example, a 2 x 4 frame
    // gives 12 * 2 = 24 bytes after the 12-byte header.
    std::size_t pixels = in.view.row_bytes() * static_cast<std::size_t>(in.view.height);
    py::bytes out = new_bytes(kFrameHeaderSize + pixels);
    std::uint8_t* dst = writable_bytes(out);
    write_frame_header(dst, FrameKind::raw, in.view.height, in.view.width);
    {
        vx::NoGil release;
        // Only the copy runs without the GIL, because the header writes are cheap.
        std::memcpy(dst + kFrameHeaderSize, in.view.data, pixels);
    }
    return out;
}

// A read-only view of the pixels inside `data`: no copy.
py::array decode_raw(py::object data) {
    py::bytes b = vx::arg_bytes(data, "decode_image", "data");
    std::string_view v = vx::view(b);
    // For the raw kind, the header check requires the payload to be exactly height * width * 3
    // bytes, so the view built below never reaches past the data.
    FrameShape shape = read_frame_header(bytes_of(b), v.size(), FrameKind::raw);
    // The strides width * 3, 3 and 1 describe packed rows. Passing `b` as base keeps the bytes
    // alive as long as the array.
    py::array arr(py::dtype::of<std::uint8_t>(),
                  {static_cast<py::ssize_t>(shape.height), static_cast<py::ssize_t>(shape.width),
                   static_cast<py::ssize_t>(3)},
                  {static_cast<py::ssize_t>(shape.width) * 3, static_cast<py::ssize_t>(3),
                   static_cast<py::ssize_t>(1)},
                  bytes_of(b) + kFrameHeaderSize, b);
    // Python bytes are immutable, so the view over them is made read-only.
    arr.attr("setflags")(py::arg("write") = false);
    return arr;
}

py::bytes encode_lz4(py::object frame) {
    return encode_to_bytes(
        frame, [](ImageView v) { return lz4_frame_bound(v.height, v.width); }, &lz4_frame_encode);
}

py::array lz4_to_image(const std::uint8_t* data, std::size_t size) {
    // The header is checked before anything is allocated, so a forged size larger than the payload
    // could expand to is refused.
    FrameShape shape = read_frame_header(data, size, FrameKind::lz4);
    OutImage out = new_image(shape.height, shape.width);
    {
        vx::NoGil release;
        // The output is packed and has the shape from the header, which is what lz4_frame_decode
        // expects.
        lz4_frame_decode(data, size, out.view);
    }
    return out.array;
}

py::array decode_lz4(py::object data) {
    py::bytes b = vx::arg_bytes(data, "decode_image", "data");
    // `b` stays alive for the whole call, which keeps the pointer valid.
    return lz4_to_image(bytes_of(b), vx::view(b).size());
}

// Stores the frame, LZ4-compressed, in a new file of `dir`; returns the file's path.
py::bytes write_frame_file_py(py::object dir, py::object frame) {
    // Arguments are checked with the GIL held. Error messages name encode_image and its parameter
    // temp_dir.
    std::string directory = vx::arg_path(dir, "encode_image", "temp_dir");
    InImage in = arg_frame(frame, "encode_image");
    std::string path;
    {
        vx::NoGil release;
        // Encoding and file writing both run without the GIL, over `in.array`'s pixels. The buffer
        // is sized by the bound and then cut to the bytes actually written.
        std::vector<std::uint8_t> encoded(lz4_frame_bound(in.view.height, in.view.width));
        encoded.resize(lz4_frame_encode(in.view, encoded.data(), encoded.size()));
        path = write_frame_file(directory, encoded.data(), encoded.size());
    }
    // The path is returned as bytes, not str.
    return py::bytes(path);
}

py::array read_frame_file_py(py::object path) {
    std::string name = vx::arg_path(path, "decode_image", "path");
    std::vector<std::uint8_t> content;
    {
        vx::NoGil release;
        // The file is read without the GIL. Its content is checked only afterwards, in
        // lz4_to_image, which refuses truncated or altered data.
        content = read_frame_file(name);
    }
    return lz4_to_image(content.data(), content.size());
}

}  // namespace

void register_codecs(py::module_& m) {
    m.def("decode_jpeg", &decode_jpeg, py::arg("data"),
          "decode_jpeg(data) -> image\n\nDecodes one JPEG image (bytes) into a new height x width x 3 "
          "uint8 BGR array; a grayscale JPEG gives three equal channels. Empty, damaged or truncated "
          "data raises ValueError with the decoder's message.");
    m.def("encode_jpeg", &encode_jpeg, py::arg("frame"), "JPEG file of a BGR frame (quality 95).");
    m.def("encode_raw", &encode_raw, py::arg("frame"), "Header and raw pixels of a BGR frame.");
    m.def("decode_raw", &decode_raw, py::arg("data"), "Read-only view of the frame made by encode_raw.");
    m.def("encode_lz4", &encode_lz4, py::arg("frame"), "Header and LZ4 block of a BGR frame.");
    m.def("decode_lz4", &decode_lz4, py::arg("data"), "The frame made by encode_lz4.");
    m.def("write_frame_file", &write_frame_file_py, py::arg("dir"), py::arg("frame"),
          "Stores a frame in a new file of dir; returns the file's path as bytes.");
    m.def("read_frame_file", &read_frame_file_py, py::arg("path"), "The frame stored by write_frame_file.");
}

}  // namespace imaging
