// VelatrixGenerator: the generator as the runtime sees it. Checks the encoder file,
// wraps a failed start-up, parses mode names and tests types at the boundary; the
// rest goes to the core unchanged, to the core's operation itself where its method is
// the package's own (core_ops.hpp), so that the arguments are not checked again.
#include "common/args.hpp"
#include "common/module_globals.hpp"
#include "generator/bindings.hpp"
#include "generator/core_ops.hpp"
#include "generator/core_state.hpp"

#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

namespace generator {

using namespace pybind11::literals;

namespace {

constexpr const char* kFacade = "VelatrixGenerator";

// The encoder file must be an existing, non-empty regular file (links followed).
void check_encoder_file(const py::str& path) {
    py::module_ os_path = py::module_::import("os.path");
    if (!vx::arg_truth(os_path.attr("isfile")(path)))
        raise(PyExc_FileNotFoundError, concat("Audio encoder model not found: ", path));
    std::int64_t size = vx::arg_int(os_path.attr("getsize")(path), "getsize", "size");
    if (size == 0)
        raise(PyExc_ValueError, concat("Audio encoder model is empty (0 bytes): ", path));
    char kb[64];
    std::snprintf(kb, sizeof kb, "%.1f", static_cast<double>(size) / 1024.0);
    log("debug", concat("Audio encoder model validated: ", path, " (", kb, " KB)"));
}

void init(py::object self, py::object audio_encoder_path, py::object output_size) {
    py::int_ width = vx::arg_pyint(output_size, kFacade, "output_size");
    if (!audio_encoder_path.is_none())
        vx::arg_pystr(audio_encoder_path, kFacade, "audio_encoder_path");
    py::str path = audio_encoder_path.is_none() ? py::str("")
                                                : py::reinterpret_borrow<py::str>(audio_encoder_path);
    if (PyUnicode_GET_LENGTH(path.ptr()) > 0) check_encoder_file(path);
    py::object built;
    try {
        built = global("_PythonVelatrixRuntime")(path, width);
    } catch (py::error_already_set& e) {
        // Interrupts and exit requests are no start-up failure: they pass as they are.
        if (!e.matches(PyExc_Exception)) throw;
        py::str cause = py::str(e.value());
        py::str shown = audio_encoder_path.is_none() ? py::str("None") : path;
        log("error", concat("Failed to initialize runtime with audio encoder '", shown, "': ", cause));
        py::str message = concat("ONNX audio encoder initialization failed: ", cause,
                                 ". This may indicate CPU incompatibility with the INT8 quantized model. "
                                 "Check that the deployment environment supports the required "
                                 "instruction set.");
        // RuntimeError(message) with the caught exception as its cause.
        py::object cause_error = e.value();
        if (e.trace()) PyException_SetTraceback(cause_error.ptr(), e.trace().ptr());
        py::object wrapped = py::handle(PyExc_RuntimeError)(message);
        PyException_SetCause(wrapped.ptr(), cause_error.inc_ref().ptr());  // steals
        PyException_SetContext(wrapped.ptr(), cause_error.inc_ref().ptr());
        raise(PyExc_RuntimeError, wrapped);
    }
    self.attr(state::kCore) = built;
}

// A model switch, as the generator's own three steps. The runtime calls them through
// this class on whatever generator it holds (a stand-in too).
//
// _for_new_model: a generator to build the next model into while this one serves. It
// shares every attribute with this one, as a copy does, but the core, which is the
// core's fork: new and empty, sharing only the audio encoder and the output width (the
// core's _for_new_model says why).
py::object for_new_model(py::object self) {
    py::object staged = py::module_::import("copy").attr("copy")(self);
    py::object serving = state::core_or_none(self);
    if (vx::arg_truth(serving))
        staged.attr(state::kCore) = global("_PythonVelatrixRuntime").attr("_for_new_model")(serving);
    return staged;
}

// _adopt: takes the model built into such a fork. The two exchange their cores and
// nothing else: the core is all a model is, and an attribute set on this generator
// while the fork was built stays as it was set. The fork then holds the previous core,
// whose videos the caller releases once no frame can use them.
void adopt(py::object self, py::object staged) {
    py::object built = state::core(staged);
    staged.attr(state::kCore) = state::core(self);
    self.attr(state::kCore) = std::move(built);
}

// _release_videos: closes every video registered with the core and empties its table;
// the generator stays usable. Returns what it let go of (each store and the readers it
// closed); a generator without its core has nothing to release.
py::list release_videos(py::object self) {
    py::object serving = state::core_or_none(self);
    if (!vx::arg_truth(serving)) return py::list();
    return close_videos(serving);
}

// The core's `method` after this facade's checks: the core's operation on the arguments
// checked here (`checked_way(core)`) where the method is the package's own, so that they
// are checked once, else the method called by name (`by_name(method)`): a stand-in
// core's, a subclass's, one set on the instance. An operation without a result gives None.
template <class CheckedWay, class ByName>
py::object through_core(py::handle self, const CoreMethod& method, CheckedWay&& checked_way, ByName&& by_name) {
    py::object core = state::core(self);
    py::object bound = core.attr(method.name);
    if (!method.own.is_bound(bound, core)) return by_name(bound);
    if constexpr (std::is_void_v<decltype(checked_way(core))>) {
        checked_way(core);
        return py::none();
    } else {
        return checked_way(core);
    }
}

void set_audio_encoder(py::object self, py::object audio_encoder_path) {
    vx::arg_pystr(audio_encoder_path, "set_audio_encoder", "audio_encoder_path");
    through_core(
        self, own_core.set_audio_encoder, [&](py::handle core) { checked::set_audio_encoder(core, audio_encoder_path); },
        [&](py::handle method) { return method(audio_encoder_path); });
}

void set_audio_feature(py::object self, py::object audio_feature) {
    py::object feature = PyUnicode_Check(audio_feature.ptr()) ? audio_feature
                                                               : float32_copy(audio_feature);
    state::core(self).attr("set_audio_feature")(feature);
}

void set_output_size(py::object self, py::object output_size) {
    py::int_ width = vx::arg_pyint(output_size, "set_output_size", "output_size");
    through_core(
        self, own_core.set_output_size, [&](py::handle core) { checked::set_output_size(core, width); },
        [&](py::handle method) { return method(width); });
}

void add_video(py::object self, py::object video_name, py::object video_path,
               py::object framiq_path, py::object avatar_data_path, py::object compression_type,
               py::object loading_mode, py::object thread_count, py::object original_frame_reader,
               py::object avatar_reader) {
    py::int_ threads = check_video_args("add_video", video_name, video_path, framiq_path,
                                        avatar_data_path, thread_count);
    py::object compression = global("_parse_compression_type")(compression_type);
    py::object loading = global("_parse_loading_mode")(loading_mode);
    through_core(
        self, own_core.add_video,
        [&](py::handle core) {
            checked::add_video(core, video_name, video_path, framiq_path, avatar_data_path, compression,
                               loading, threads, original_frame_reader, avatar_reader);
        },
        [&](py::handle method) {
            return method(video_name, video_path, framiq_path, avatar_data_path, compression, loading,
                          threads, "original_frame_reader"_a = original_frame_reader,
                          "avatar_reader"_a = avatar_reader);
        });
}

py::object process_audio(py::object self, py::object mel_chunk, py::object video_name,
                         py::object frame_idx) {
    py::int_ index = vx::arg_pyint(frame_idx, "process_audio", "frame_idx");
    vx::arg_pystr(video_name, "process_audio", "video_name");
    return through_core(
        self, own_core.process_audio,
        [&](py::handle core) { return checked::process_audio(core, mel_chunk, video_name, index); },
        [&](py::handle method) { return method(mel_chunk, video_name, index); });
}

py::object process_audio_batch(py::object self, py::object mel_chunks, py::object video_name,
                               py::object frame_indices, py::object max_workers) {
    py::int_ workers = vx::arg_pyint(max_workers, "process_audio_batch", "max_workers");
    py::list chunks = vx::arg_list(mel_chunks, "process_audio_batch", "mel_chunks");
    vx::arg_pystr(video_name, "process_audio_batch", "video_name");
    py::list indices = vx::arg_list(frame_indices, "process_audio_batch", "frame_indices");
    return through_core(
        self, own_core.process_audio_batch,
        [&](py::handle core) -> py::object {
            return checked::process_audio_batch(core, chunks, video_name, indices, workers);
        },
        [&](py::handle method) {
            py::object frames = method(mel_chunks, video_name, frame_indices, workers);
            if (!frames.is_none() && !PyList_Check(frames.ptr())) {
                throw py::type_error(std::string("process_audio_batch() must return list or None, not ") +
                                     Py_TYPE(frames.ptr())->tp_name);
            }
            return frames;
        });
}

py::object get_original_frame(py::object self, py::object video_name, py::object frame_idx) {
    py::int_ index = vx::arg_pyint(frame_idx, "get_original_frame", "frame_idx");
    vx::arg_pystr(video_name, "get_original_frame", "video_name");
    return through_core(
        self, own_core.get_original_frame,
        [&](py::handle core) { return checked::get_original_frame(core, video_name, index); },
        [&](py::handle method) { return method(video_name, index); });
}

py::object get_num_frames(py::object self, py::object video_name) {
    vx::arg_pystr(video_name, "get_num_frames", "video_name");
    return through_core(
        self, own_core.get_num_frames, [&](py::handle core) { return checked::get_num_frames(core, video_name); },
        [&](py::handle method) { return int_or_none_result(method(video_name), "get_num_frames"); });
}

py::object get_runtime_version() {
    return text_or_none_result(global("_PythonVelatrixRuntime").attr("get_runtime_version")(),
                               "get_runtime_version");
}

}  // namespace

void register_facade(py::module_& m) {
    py::object cls = vx::make_plain_class(
        m, kFacade,
        "Lip-sync frame generator: registers a model's videos and turns mel chunks into "
        "blended output frames.");
    cls.attr("CompressionType") = global("CompressionType");
    def_init(cls, &init, py::arg("audio_encoder_path") = py::none(), py::arg("output_size") = -1);
    def_method(cls, "set_audio_encoder", &set_audio_encoder, py::arg("audio_encoder_path"));
    def_method(cls, "set_audio_feature", &set_audio_feature, py::arg("audio_feature"));
    def_method(cls, "set_output_size", &set_output_size, py::arg("output_size"));
    def_method(cls, "_for_new_model", &for_new_model);
    def_method(cls, "_adopt", &adopt, py::arg("staged"));
    def_method(cls, "_release_videos", &release_videos);
    def_add_video(cls, &add_video);
    def_method(cls, "process_audio", &process_audio, py::arg("mel_chunk"), py::arg("video_name"),
               py::arg("frame_idx"));
    def_method(cls, "process_audio_batch", &process_audio_batch, py::arg("mel_chunks"),
               py::arg("video_name"), py::arg("frame_indices"), py::arg("max_workers") = 1);
    def_method(cls, "get_original_frame", &get_original_frame, py::arg("video_name"),
               py::arg("frame_idx"));
    def_method(cls, "get_num_frames", &get_num_frames, py::arg("video_name"));
    def_static(cls, "get_runtime_version", &get_runtime_version);
    m.attr(kFacade) = cls;
}

}  // namespace generator
