// VideoData: construction, the three loading modes and teardown.
#include "common/args.hpp"
#include "common/module_globals.hpp"
#include "framiq/bindings.hpp"
#include "framiq/blend_steps.hpp"
#include "framiq/store_state.hpp"
#include "framiq/texts.hpp"

namespace framiq {

using namespace pybind11::literals;

namespace {

constexpr const char* kWhere = "VideoData";

void require_text(py::handle obj, const char* name) {
    vx::arg_pystr(obj, kWhere, name);
}

// A face-data source is a buffer (even an empty one) or non-empty text.
bool has_face_data_source(py::handle source) {
    return is_bytes_buffer(source) || vx::is_nonempty_text(source);
}

bool ends_with_mp4(py::handle path) {
    if (!vx::is_nonempty_text(path)) return false;
    py::str suffix(".mp4");
    Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
    Py_ssize_t hit = PyUnicode_Tailmatch(path.ptr(), suffix.ptr(), 0, n, 1);
    if (hit < 0) throw py::error_already_set();
    return hit == 1;
}

// The scrambling key as text, which the whole-video reader takes.
py::object text_key() {
    py::object key = global("ENCRYPT_KEY");
    if (PyBytes_Check(key.ptr())) return key.attr("decode")("utf-8");
    return key;
}

// Takes the lip-frame reader into use: the one handed in, else a whole-video reader
// of the lip video, else none.
void take_lip_reader(py::handle self) {
    py::object provided = state::provided_avatar_reader(self);
    if (!provided.is_none()) {
        self.attr(state::kAvatarReader) = provided;
        return;
    }
    py::object path = state::avatar_data_path(self);
    if (vx::arg_truth(path)) {
        self.attr(state::kAvatarReader) =
            global("VideoReader")(path, text_key(), state::thread_count(self));
    }
}

void init(py::object self, py::object video_path, py::object framiq_path,
          py::object avatar_data_path, py::object lip_format, py::object compression_type,
          py::object loading_mode, py::object thread_count, py::object original_frame_reader,
          py::object avatar_reader) {
    std::int64_t threads = vx::arg_int(thread_count, kWhere, "thread_count");
    require_text(video_path, "video_path");
    if (!PyUnicode_CheckExact(framiq_path.ptr()) && !is_bytes_buffer(framiq_path))
        vx::type_error(kWhere, "framiq_path", "str or BytesIO", framiq_path);
    require_text(avatar_data_path, "avatar_data_path");
    require_text(lip_format, "lip_format");

    self.attr(state::kVideoPath) = video_path;
    self.attr(state::kFramiqPath) = framiq_path;
    self.attr(state::kAvatarDataPath) = avatar_data_path;
    self.attr(state::kLipFormat) = lip_format;
    self.attr(state::kCompressionType) = compression_type;
    self.attr(state::kLoadingMode) = loading_mode;
    self.attr(state::kThreadCount) = py::int_(threads);
    self.attr(state::kOriginalFrameReader) = original_frame_reader;
    self.attr(state::kProvidedAvatarReader) = avatar_reader;
    self.attr(state::kFrames) = py::list();
    self.attr(state::kData) = py::none();
    self.attr(state::kAvatarReader) = py::none();
    start_mask_cache(self);

    // A failure from here on leaves a half-built store; the finaliser releases what it
    // took (the host runs __del__ on an instance whose __init__ raised).
    self.attr(state::kTempDir) = py::str("");
    if (equals(compression_type, global("CompressionType").attr("TEMP_FILE"))) {
        py::object path = global("create_temp_dir")();
        self.attr(state::kTempDir) = path;
        // Frames stored there are the avatar's images: keep them from other users.
        py::module_::import("os").attr("chmod")(path, 0700);
    }
    py::module_ threading = py::module_::import("threading");
    self.attr(state::kLoadingThread) = py::none();
    self.attr(state::kLoaded) = threading.attr("Event")();
    self.attr(state::kLoadError) = py::none();

    py::object modes = global("LoadingMode");
    if (equals(loading_mode, modes.attr("SYNC"))) {
        self.attr("_load_data")();
        state::loaded(self).attr("set")();
    } else if (equals(loading_mode, modes.attr("ASYNC"))) {
        py::object thread =
            threading.attr("Thread")("target"_a = self.attr("_load_data_async"), "daemon"_a = true);
        self.attr(state::kLoadingThread) = thread;
        thread.attr("start")();
    } else if (equals(loading_mode, modes.attr("ON_DEMAND"))) {
        self.attr("_load_data_on_demand")();
        state::loaded(self).attr("set")();
    }
}

void load_data(py::object self) {
    py::object frame_width = py::int_(-1);
    py::object frame_height = py::int_(-1);
    std::int64_t boxes = -1;
    py::object data = py::none();

    py::object source = state::framiq_path(self);
    if (has_face_data_source(source)) {
        data = global("load_video_inference_data")(source);
        self.attr(state::kData) = data;
        std::tie(frame_width, frame_height) = unpack_pair(record::frame_wh(data));
        boxes = length(record::face_coords(data));
    }

    if (state::original_frame_reader(self).is_none()) {
        py::object video_path = state::video_path(self);
        if (ends_with_mp4(video_path)) {
            // The box count spares the reader a counting pass over the video.
            self.attr(state::kOriginalFrameReader) = global("MP4VideoReader")(
                video_path, "frame_count"_a = boxes > 0 ? boxes : 0);
        } else {
            py::object frames = self.attr("_read_video_frames")(frame_width, frame_height, boxes);
            self.attr(state::kFrames) = frames;
            std::int64_t stored = length(frames);
            if (!data.is_none() && boxes > 0 && stored != boxes)
                throw std::runtime_error(frame_count_mismatch(stored, boxes));
        }
    }
    take_lip_reader(self);
}

void load_data_async(py::object self) {
    try {
        self.attr("_load_data")();
    } catch (py::error_already_set& e) {
        // Kept on the store so the failure is not lost; the thread still reports it.
        try {
            self.attr(state::kLoadError) = e.value();
        } catch (py::error_already_set&) {
        }
        state::loaded(self).attr("set")();
        throw;
    }
    state::loaded(self).attr("set")();
}

void load_data_on_demand(py::object self) {
    py::object source = state::framiq_path(self);
    if (has_face_data_source(source))
        self.attr(state::kData) = global("load_video_inference_data")(source);
    take_lip_reader(self);
    start_on_demand(self);
}

py::list read_video_frames(py::object self, py::object frame_width, py::object frame_height,
                           py::object num_frames) {
    std::int64_t width = vx::arg_int(frame_width, "_read_video_frames", "frame_width");
    std::int64_t height = vx::arg_int(frame_height, "_read_video_frames", "frame_height");
    std::int64_t count = vx::arg_int(num_frames, "_read_video_frames", "num_frames");
    std::int64_t max_frames = count > 0 ? count : -1;

    py::list frames;
    py::object video_path = state::video_path(self);
    py::object frame_iter = global("iter_video_frames")(video_path, "", 0, max_frames);
    for (py::handle item : frame_iter) {
        py::object frame = py::reinterpret_borrow<py::object>(item);
        if (py::cast<std::int64_t>(frame.attr("size")) == 0) continue;
        if (width != -1 && height != -1) {
            auto [w, h] = image_size(frame);
            if (w != width || h != height)
                frame = global("resize_image")(frame, py::int_(width), py::int_(height));
        }
        frames.append(global("encode_image")(frame, state::compression_type(self),
                                             "temp_dir"_a = state::temp_dir(self)));
    }
    return frames;
}

// Runs one step of letting go; every step runs whatever the one before did. The
// finaliser reports a failing step as unraisable; a quiet close drops an ordinary
// failure without a word (an interruption or an exit request still leaves).
template <class Step>
void closing_step(py::handle self, bool quiet, Step&& step) {
    try {
        step();
    } catch (py::error_already_set& e) {
        if (quiet) {
            if (!e.matches(PyExc_Exception)) throw;
            return;
        }
        e.restore();
        PyErr_WriteUnraisable(self.ptr());
    } catch (const std::exception& e) {
        if (quiet) return;
        PyErr_SetString(PyExc_RuntimeError, e.what());
        PyErr_WriteUnraisable(self.ptr());
    }
}

// Everything the store owns, let go of in one call: its three readers, then its
// temporary folder. The finaliser runs it as the store goes; the runtime's teardown of
// a model runs it quietly on every store of the model (any object with these
// attributes), and then closes the recorded-frame reader before the lip reader and
// passes over a reader that tests false or has no close(). Returns the readers it
// closed, so that teardown can tell whether they went with the store.
py::list close_owned(py::object self, bool quiet) {
    py::list closed;
    static const char* const kFinaliserOrder[] = {state::kAvatarReader, state::kOriginalFrameReader,
                                                  state::kOnDemandReader};
    static const char* const kTeardownOrder[] = {state::kOriginalFrameReader, state::kAvatarReader,
                                                 state::kOnDemandReader};
    for (const char* name : quiet ? kTeardownOrder : kFinaliserOrder) {
        closing_step(self, quiet, [&] {
            py::object reader = vx::attr_or_none(self, name);
            bool present = quiet ? vx::arg_truth(reader) && py::hasattr(reader, "close") : !reader.is_none();
            if (!present) return;
            closed.append(reader);
            reader.attr("close")();
        });
    }
    closing_step(self, quiet, [&] {
        py::object path = vx::attr_or_none(self, state::kTempDir);
        if (!path.is_none() && vx::arg_truth(path)) global("cleanup_temp_dir")(path);
    });
    return closed;
}

void finalise(py::object self) { close_owned(std::move(self), false); }

}  // namespace

void define_loading(py::handle cls) {
    // Named apart from "__init__": pybind11 treats a function of that name as the
    // constructor of one of its own classes, which this plain class is not.
    py::cpp_function ctor(&init, py::name("VideoData"), py::is_method(cls), py::arg("video_path"),
                          py::arg("framiq_path"), py::arg("avatar_data_path"),
                          py::arg("lip_format"), py::arg("compression_type"),
                          py::arg("loading_mode"), py::arg("thread_count") = 0, py::kw_only(),
                          py::arg("original_frame_reader") = py::none(),
                          py::arg("avatar_reader") = py::none());
    py::setattr(cls, "__init__", ctor);
    def_method(cls, "_load_data", &load_data);
    def_method(cls, "_load_data_async", &load_data_async);
    def_method(cls, "_load_data_on_demand", &load_data_on_demand);
    def_method(cls, "_read_video_frames", &read_video_frames, py::arg("frame_width"),
               py::arg("frame_height"), py::arg("num_frames"));
}

void define_teardown(py::handle cls) {
    def_method(cls, "_close", &close_owned, py::kw_only(), py::arg("quiet") = false);
    def_method(cls, "__del__", &finalise);
}

void register_video_data(py::module_& m) {
    py::object cls = vx::make_plain_class(
        m, "VideoData",
        "Frame store of one avatar video: recorded frames, face data and lip frames, "
        "loaded synchronously, in the background or on demand.");
    define_loading(cls);
    define_frame_access(cls);
    define_compositing(cls);
    define_lip_queries(cls);
    define_teardown(cls);
    m.attr("VideoData") = cls;
}

}  // namespace framiq
