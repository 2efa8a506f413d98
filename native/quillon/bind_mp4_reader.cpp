// MP4VideoReader: Python face of quillon::Mp4Reader.
#include "common/args.hpp"
#include "common/closable.hpp"
#include "common/frame_source.hpp"
#include "quillon/bindings.hpp"
#include "quillon/image_array.hpp"
#include "quillon/mp4_reader.hpp"
#include "common/nogil.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;

namespace quillon {
namespace {

// Used as the class name, as the prefix of argument errors and as the name handed to core.get by
// live().
constexpr const char* kName = "MP4VideoReader";
// More decoder threads than this only cost memory (FFmpeg itself caps frame threads at 16).
constexpr std::int64_t kMaxDecoderThreads = 64;

// One MP4VideoReader: the shared decoder plus figures copied from it at construction, so size(),
// width, height and get's bounds check keep answering after close() has dropped the decoder.
struct Mp4Handle {
    vx::Shared<Mp4Reader> core;
    std::string path;
    std::int64_t base_offset = 0;
    int width = 0;
    int height = 0;
    std::int64_t frame_count = 0;
    std::int64_t listed_frames = -1;
    bool cache_frames = false;
    // Set only by construct(); readers made by from_bytes keep 0.
    int decoder_threads = 0;
    // What the reader last showed, kept for the attributes once it is closed.
    bool at_end = false;
    // Stays -1 until close() copies the reader's index; while open, the property reads the live
    // reader instead.
    std::int64_t current_index = -1;

    // core is initialised from a copy of `reader`, so `reader` is still valid for the figures read
    // after it in member order.
    Mp4Handle(std::shared_ptr<Mp4Reader> reader, std::string source, std::int64_t offset)
        : core(reader),
          path(std::move(source)),
          base_offset(offset),
          width(reader->width()),
          height(reader->height()),
          frame_count(reader->frame_count()),
          listed_frames(reader->listed_frames()),
          cache_frames(reader->cache_frames()) {}

    // Every operation that needs the decoder goes through this; the returned pointer keeps the
    // decoder alive for that call even if close() runs meanwhile.
    std::shared_ptr<Mp4Reader> live() const { return core.get(kName); }

    // When core has nothing to release, this returns at once without touching the snapshot.
    void close() {
        std::shared_ptr<Mp4Reader> reader = core.release();
        if (!reader) return;
        // The position is snapshotted before the pointer is dropped so _at_end and
        // _current_frame_idx keep answering.
        at_end = reader->at_end();
        current_index = reader->current_index();
        // Python threads are not held up while the decoder is destroyed.
        vx::NoGil release;
        reader.reset();  // frees the decoder unless a running get still holds it
    }
};

// A reader built by from_bytes, handed to __init__ so that no constructor runs.
struct PreparedReader {
    // A distinct type lets the first py::init overload be told apart from the path-taking one.
    std::shared_ptr<Mp4Reader> reader;
};

// The decoder's own thread count: 0 (automatic) or a positive number of threads.
int decoder_thread_count(const py::object& value) {
    // E.g. 8 is returned as 8, while -1 or 65 raises ValueError naming the range.
    const std::int64_t n = vx::arg_int(value, kName, "decoder_threads");
    if (n < 0 || n > kMaxDecoderThreads)
        throw py::value_error("decoder_threads must be 0 (automatic) to " +
                              std::to_string(kMaxDecoderThreads) + ", not " + std::to_string(n));
    // The cast cannot overflow after the 0..64 check.
    return static_cast<int>(n);
}

std::unique_ptr<Mp4Handle> construct(const py::object& path, const py::object& key,
                                     const py::object& thread_count,
                                     const py::object& base_offset, const py::object& file_size,
                                     const py::object& frame_count,
                                     const py::object& cache_frames,
                                     const py::object& decoder_threads) {
    std::string p = vx::arg_path(path, kName, "path");
    // The key must be a str; it is not passed to Mp4Reader.
    vx::arg_pystr(key, kName, "key");
    vx::arg_int(thread_count, kName, "thread_count");  // accepted, not used
    const std::int64_t offset = vx::arg_int(base_offset, kName, "base_offset");
    const std::int64_t size = vx::arg_int(file_size, kName, "file_size");
    const std::int64_t count = vx::arg_int(frame_count, kName, "frame_count");
    const bool cache = vx::arg_truth(cache_frames);
    const int threads = decoder_thread_count(decoder_threads);
    std::shared_ptr<Mp4Reader> reader;
    {
        // All arguments are plain C++ values by now, so opening runs without the GIL.
        vx::NoGil release;
        reader = std::make_shared<Mp4Reader>(p, offset, size, count, cache, threads);
    }
    // decoder_threads is stored separately because the handle constructor does not take it.
    auto handle = std::make_unique<Mp4Handle>(std::move(reader), std::move(p), offset);
    handle->decoder_threads = threads;
    return handle;
}

// Classmethod: builds the reader from a copy of the bytes, then makes an instance of cls, a
// subclass too, initialised by the base class's PreparedReader overload.
py::object from_bytes(const py::object& cls, const py::object& mp4_data,
                      const py::object& frame_count) {
    py::bytes data = vx::arg_bytes(mp4_data, "from_bytes", "mp4_data");
    const std::int64_t count = vx::arg_int(frame_count, "from_bytes", "frame_count");
    const std::string_view bytes = vx::view(data);
    std::shared_ptr<Mp4Reader> reader;
    {
        vx::NoGil release;  // `data` keeps the immutable buffer alive
        // The reader gets its own copy, so it does not depend on the bytes object after this call.
        std::vector<std::uint8_t> copy(bytes.size());
        if (!bytes.empty()) std::memcpy(copy.data(), bytes.data(), bytes.size());
        reader = std::make_shared<Mp4Reader>(std::move(copy), count);
    }
    // An object of the class it was called on, initialised by the base __init__ only.
    py::object base = py::type::of<Mp4Handle>();
    // Only __new__ runs on cls, so a subclass __init__ with another signature is never called.
    py::object self = cls.attr("__new__")(cls);
    // Matches the PreparedReader overload, which records path "<memory>" and offset 0.
    base.attr("__init__")(self, PreparedReader{std::move(reader)});
    return self;
}

// The reader's core as the frame store reads it without the GIL.
class Mp4Source final : public vx::NativeFrameSource {
public:
    // Holding its own shared_ptr keeps the decoder alive for the frame store even after the Python
    // reader is closed.
    explicit Mp4Source(std::shared_ptr<Mp4Reader> reader) : reader_(std::move(reader)) {}
    std::int64_t frame_count() const override { return reader_->frame_count(); }
    std::uint8_t* read(std::int64_t index, int& width, int& height) override {
        BgrImage img = reader_->get(index);
        width = img.width;
        height = img.height;
        // Ownership of the pixel buffer passes to the caller; the size goes out through width and
        // height.
        return img.data.release();
    }

private:
    std::shared_ptr<Mp4Reader> reader_;
};

// Returns null for any object whose type is not exactly MP4VideoReader, subclasses included;
// otherwise a source over its live decoder.
std::shared_ptr<vx::NativeFrameSource> frame_source_of(PyObject* reader) {
    if (Py_TYPE(reader) != reinterpret_cast<PyTypeObject*>(py::type::of<Mp4Handle>().ptr()))
        return nullptr;
    return std::make_shared<Mp4Source>(py::handle(reader).cast<Mp4Handle&>().live());
}

}  // namespace

void register_mp4_reader(py::module_& m) {
    // Registered only so that PreparedReader can pass through py::init as an argument.
    py::class_<PreparedReader>(m, "_PreparedMP4Reader");

    py::class_<Mp4Handle> cls(m, kName);
    // Defined before the path overload so pybind11 tries it first; a str argument fails here and
    // falls through to construct.
    cls.def(py::init([](const PreparedReader& prepared) {
                return std::make_unique<Mp4Handle>(prepared.reader, "<memory>", 0);
            }),
            py::arg("prepared"))
        .def(py::init(&construct), py::arg("path"), py::arg("key") = py::str(""),
             py::arg("thread_count") = 0, py::kw_only(), py::arg("base_offset") = 0,
             py::arg("file_size") = 0, py::arg("frame_count") = 0,
             py::arg("cache_frames") = false, py::arg("decoder_threads") = 0)
        .def(
            "get",
            [](Mp4Handle& h, const py::object& index) {
                // Negative indices count from the end: with 100 frames, -1 becomes 99, while -101
                // stays negative and raises IndexError.
                std::int64_t i = vx::arg_int(index, "get", "index");
                // The bounds check needs no decoder: it answers also after close().
                if (i < 0) i += h.frame_count;
                if (i < 0 || i >= h.frame_count)
                    throw py::index_error(frame_index_message(i, h.frame_count));
                // Taken only after the bounds check, so an out-of-range index raises IndexError
                // even on a closed reader.
                std::shared_ptr<Mp4Reader> reader = h.live();
                BgrImage img;
                {
                    vx::NoGil release;
                    img = reader->get(i);
                }
                // Runs with the GIL held since it builds a Python array.
                return to_array(std::move(img));
            },
            py::arg("index"))
        .def("get_next",
             [](Mp4Handle& h) {
                 std::shared_ptr<Mp4Reader> reader = h.live();
                 std::pair<std::int64_t, BgrImage> next;
                 {
                     vx::NoGil release;
                     next = reader->get_next();
                 }
                 // The pair's first item, the frame index, becomes the first element of the
                 // returned tuple.
                 return py::make_tuple(next.first, to_array(std::move(next.second)));
             })
        .def("seek_to_start",
             [](Mp4Handle& h) {
                 std::shared_ptr<Mp4Reader> reader = h.live();
                 vx::NoGil release;
                 reader->seek_to_start();
             })
        .def("size", [](const Mp4Handle& h) { return h.frame_count; })
        .def_property_readonly("width", [](const Mp4Handle& h) { return h.width; })
        .def_property_readonly("height", [](const Mp4Handle& h) { return h.height; })
        .def("close", &Mp4Handle::close)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Mp4Handle& h, const py::args&) {
                 // Closes on every exit and returns False, so an exception raised in the with
                 // block propagates.
                 h.close();
                 return false;
             })
        .def_readonly("_path", &Mp4Handle::path)
        .def_readonly("_base_offset", &Mp4Handle::base_offset)
        .def_readonly("_width", &Mp4Handle::width)
        .def_readonly("_height", &Mp4Handle::height)
        .def_readonly("_frame_count", &Mp4Handle::frame_count)
        .def_readonly("_cache_frames", &Mp4Handle::cache_frames)
        .def_readonly("_decoder_threads", &Mp4Handle::decoder_threads)
        // Frames the container's index lists, -1 when it misses some: a declared
        // frame count can be checked against it without decoding.
        .def_readonly("_listed_frames", &Mp4Handle::listed_frames)
        .def_property_readonly("_at_end",
                               [](const Mp4Handle& h) {
                                   // Reads the live reader while open, and the snapshot taken by
                                   // close() afterwards.
                                   auto reader = h.core.peek();
                                   return reader ? reader->at_end() : h.at_end;
                               })
        .def_property_readonly("_current_frame_idx", [](const Mp4Handle& h) {
            auto reader = h.core.peek();
            return reader ? reader->current_index() : h.current_index;
        });

    // Publishes frame_source_of as a raw function pointer in a capsule named by
    // vx::kFrameSourceCapsule, for native code that reads frames without the GIL.
    m.attr("_frame_source") = py::capsule(reinterpret_cast<void*>(&frame_source_of),
                                          vx::kFrameSourceCapsule);

    // PyClassMethod_New makes from_bytes receive the class it was called on as cls;
    // reinterpret_steal takes over the new reference.
    cls.attr("from_bytes") = py::reinterpret_steal<py::object>(PyClassMethod_New(
        py::cpp_function(&from_bytes, py::arg("cls"), py::arg("mp4_data"),
                         py::arg("frame_count") = 0)
            .ptr()));
}

}  // namespace quillon
