// VideoReader and iter_video_frames: Python face of quillon::VideoFrames / FrameStream.
#include "common/args.hpp"
#include "quillon/bindings.hpp"
#include "quillon/image_array.hpp"
#include "quillon/video_reader.hpp"
#include "common/nogil.hpp"
#include "common/on_failure.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace quillon {
namespace {

// The key bytes of a key text: its UTF-8 encoding (strict), or ENCRYPT_KEY when empty.
std::vector<std::uint8_t> key_bytes(const py::str& key) {
    py::bytes bytes;
    // An empty key text selects ENCRYPT_KEY, imported at call time so a value replaced on the
    // module is used; any other text is UTF-8 encoded, e.g. "é" gives two bytes.
    if (PyUnicode_GET_LENGTH(key.ptr()) == 0) {
        py::object value = py::module_::import("velatrix.engine.quillon").attr("ENCRYPT_KEY");
        bytes = vx::arg_bytes(value, "ENCRYPT_KEY", "value");
    } else {
        // Strict encoding: a text holding lone surrogates raises here instead of being encoded.
        PyObject* encoded = PyUnicode_AsUTF8String(key.ptr());
        if (!encoded) throw py::error_already_set();
        bytes = py::reinterpret_steal<py::bytes>(encoded);
    }
    std::string_view v = vx::view(bytes);
    return std::vector<std::uint8_t>(v.begin(), v.end());
}

// is_encrypted is fixed at construction from the path text; frames is shared through a shared_ptr.
struct VideoReaderHandle {
    std::string path;
    bool is_encrypted = false;
    std::shared_ptr<VideoFrames> frames;
};

std::unique_ptr<VideoReaderHandle> make_video_reader(const py::object& video_path,
                                                     const py::object& key,
                                                     const py::object& thread_count) {
    constexpr const char* where = "VideoReader";
    auto handle = std::make_unique<VideoReaderHandle>();
    handle->path = vx::arg_path(video_path, where, "video_path");
    py::str key_text = vx::arg_pystr(key, where, "key");
    vx::arg_int(thread_count, where, "thread_count");  // accepted, not used
    // Scrambling is decided from the path text alone; the key is only converted for such paths, so
    // a plain video ignores it.
    handle->is_encrypted = is_scrambled_path(handle->path);
    std::vector<std::uint8_t> k;
    if (handle->is_encrypted) k = key_bytes(key_text);
    // Every Python value has been converted by now, so the frames object is built without the GIL.
    vx::NoGil release;
    handle->frames = std::make_shared<VideoFrames>(handle->path, handle->is_encrypted, k);
    return handle;
}

// The generator of iter_video_frames: nothing is opened before the first item.
struct FrameIterator {
    std::string path;
    py::str key;
    std::int64_t max_frames = -1;
    bool started = false;
    bool finished = false;
    std::unique_ptr<FrameStream> stream;
    std::mutex busy;  // one thread at a time advances it

    // Dropping the stream closes the file as soon as iteration ends, fails or close() is called;
    // finished makes every later next() raise StopIteration.
    void finish() {
        finished = true;
        stream.reset();
    }

    py::object next() {
        // try_to_lock never waits: a concurrent or re-entrant call gets ValueError instead of
        // blocking.
        std::unique_lock<std::mutex> lock(busy, std::try_to_lock);
        if (!lock.owns_lock()) throw py::value_error("generator already executing");
        if (finished) throw py::stop_iteration();
        // The second lambda runs when the first throws: it finishes the iterator and rethrows the
        // same exception, so a failed item ends the iteration.
        std::optional<BgrImage> img = vx::on_failure(
            [&] {
                if (!started) {
                    // Set before opening, so a failed open is not retried on the next call; the
                    // failure handler has finished the iterator anyway.
                    started = true;
                    const bool scrambled = is_scrambled_path(path);
                    std::vector<std::uint8_t> k;
                    if (scrambled) k = key_bytes(key);
                    vx::NoGil release;
                    stream = std::make_unique<FrameStream>(path, scrambled, k, max_frames);
                }
                vx::NoGil release;
                return stream->next();
            },
            [&]() -> std::optional<BgrImage> {
                finish();
                throw;
            });
        // An empty result from the stream marks the end of the frames.
        if (!img) {
            finish();
            throw py::stop_iteration();
        }
        return to_array(std::move(*img));
    }

    void close() {
        std::unique_lock<std::mutex> lock(busy, std::try_to_lock);
        if (!lock.owns_lock()) throw py::value_error("generator already executing");
        finish();
    }
};

std::unique_ptr<FrameIterator> iter_video_frames(const py::object& video_path,
                                                 const py::object& key,
                                                 const py::object& thread_count,
                                                 const py::object& max_frames) {
    constexpr const char* where = "iter_video_frames";
    auto it = std::make_unique<FrameIterator>();
    it->path = vx::arg_path(video_path, where, "video_path");
    it->key = vx::arg_pystr(key, where, "key");
    vx::arg_int(thread_count, where, "thread_count");  // accepted, not used
    // Stored unchanged and handed to FrameStream at the first item.
    it->max_frames = vx::arg_int(max_frames, where, "max_frames");
    // Only the arguments are checked here; no file is touched until the first next().
    return it;
}

}  // namespace

void register_video_reader(py::module_& m) {
    py::class_<VideoReaderHandle>(m, "VideoReader")
        .def(py::init(&make_video_reader), py::arg("video_path"), py::arg("key") = py::str(""),
             py::arg("thread_count") = 0)
        .def(
            "get",
            [](const VideoReaderHandle& h, const py::object& index) {
                // The index goes to frames->get as given; this binding does no bounds check and no
                // negative-index wrapping.
                const std::int64_t i = vx::arg_int(index, "get", "index");
                BgrImage img;
                {
                    vx::NoGil release;
                    img = h.frames->get(i);
                }
                return to_array(std::move(img));
            },
            py::arg("index"))
        .def("size", [](const VideoReaderHandle& h) { return h.frames->size(); })
        .def_property_readonly("width", [](const VideoReaderHandle& h) { return h.frames->width(); })
        .def_property_readonly("height",
                               [](const VideoReaderHandle& h) { return h.frames->height(); })
        .def("close", [](VideoReaderHandle& h) { h.frames->close(); })
        .def_readonly("_path", &VideoReaderHandle::path)
        .def_readonly("_is_encrypted", &VideoReaderHandle::is_encrypted)
        .def_property_readonly("_width", [](const VideoReaderHandle& h) { return h.frames->width(); })
        .def_property_readonly("_height",
                               [](const VideoReaderHandle& h) { return h.frames->height(); })
        .def_property_readonly("_frame_count",
                               [](const VideoReaderHandle& h) { return h.frames->size(); });

    py::class_<FrameIterator>(m, "_VideoFrameIterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &FrameIterator::next)
        .def("close", &FrameIterator::close);

    m.def("iter_video_frames", &iter_video_frames, py::arg("video_path"),
          py::arg("key") = py::str(""), py::arg("thread_count") = 0, py::arg("max_frames") = -1,
          "An iterator of the BGR frames of a video, plain or scrambled; opens the file at the "
          "first item and closes it when it stops.");
}

}  // namespace quillon
