// _PythonVelatrixRuntime: construction and the fork for a new model, encoder and index
// set-up, the video table and its release.
#include "common/args.hpp"
#include "common/module_globals.hpp"
#include "generator/bindings.hpp"
#include "generator/core_ops.hpp"
#include "generator/core_state.hpp"

namespace generator {

using namespace pybind11::literals;

namespace {

constexpr const char* kCore = "_PythonVelatrixRuntime";

// The core's fields, in this order. Only the audio encoder and the output width are
// given: a core forked for a new model shares those two, and every other field (any
// added here too) is about one model and starts new and empty.
void set_up(py::handle self, py::object encoder, py::object width) {
    self.attr(state::kAudioEncoder) = std::move(encoder);
    self.attr(state::kAudioFeatures) = global("AudioFeatureIndex")();
    self.attr(state::kOutputSize) = std::move(width);
    self.attr(state::kVideoTable) = py::dict();
}

void init(py::object self, py::object audio_encoder_path, py::object output_size) {
    py::int_ width = vx::arg_pyint(output_size, kCore, "output_size");
    vx::arg_pystr(audio_encoder_path, kCore, "audio_encoder_path");
    set_up(self, global("AudioEncoder")(audio_encoder_path), width);
}

// A core for building the next model while this one serves: built new, of the same
// class, with this one's encoder and output width. What single-frame generation adds on
// first use is not there either. A stand-in core lacking the two shares None.
py::object for_new_model(py::object self) {
    py::handle cls = py::type::of(self);
    py::object fresh = cls.attr("__new__")(cls);
    set_up(fresh, state::audio_encoder_or_none(self), state::output_size_or_none(self));
    return fresh;
}

void set_audio_encoder(py::object self, py::object path) {
    vx::arg_pystr(path, "set_audio_encoder", "path");
    checked::set_audio_encoder(self, path);
}

void set_audio_feature(py::object self, py::object feature_source) {
    py::object index = state::audio_features(self);
    if (PyUnicode_Check(feature_source.ptr())) {
        index.attr("load_from_h5")(feature_source);
        return;
    }
    // Always a copy: the index keeps nothing the caller can change afterwards.
    index.attr("set_features")(float32_copy(feature_source));
}

void set_output_size(py::object self, py::object output_size) {
    checked::set_output_size(self, vx::arg_pyint(output_size, "set_output_size", "output_size"));
}

void add_video(py::object self, py::object video_name, py::object video_path,
               py::object framiq_path, py::object avatar_data_path, py::object compression_type,
               py::object loading_mode, py::object thread_count, py::object original_frame_reader,
               py::object avatar_reader) {
    py::int_ threads = check_video_args("add_video", video_name, video_path, framiq_path,
                                        avatar_data_path, thread_count);
    checked::add_video(self, video_name, video_path, framiq_path, avatar_data_path, compression_type,
                       loading_mode, threads, original_frame_reader, avatar_reader);
}

py::object get_num_frames(py::object self, py::object video_name) {
    vx::arg_pystr(video_name, "get_num_frames", "video_name");
    return checked::get_num_frames(self, video_name);
}

py::object get_runtime_version() {
    return text_or_none_result(global("RUNTIME_VERSION"), "get_runtime_version");
}

}  // namespace

OwnCore own_core;

namespace checked {

void set_audio_encoder(py::handle core, py::handle path) { state::audio_encoder(core).attr("load")(path); }

void set_output_size(py::handle core, py::int_ output_size) { core.attr(state::kOutputSize) = std::move(output_size); }

void add_video(py::handle core, py::handle video_name, py::handle video_path, py::handle framiq_path,
               py::handle avatar_data_path, py::handle compression_type, py::handle loading_mode,
               py::int_ thread_count, py::handle original_frame_reader, py::handle avatar_reader) {
    py::object lip_format_type = global("LipFormat");
    py::object lip_format = PyUnicode_GET_LENGTH(avatar_data_path.ptr()) == 0
                                ? lip_format_type.attr("NONE")
                                : lip_format_type.attr("detect")(avatar_data_path);
    py::object store = global("VideoData")(
        "video_path"_a = video_path, "framiq_path"_a = framiq_path,
        "avatar_data_path"_a = avatar_data_path, "lip_format"_a = lip_format,
        "compression_type"_a = compression_type, "loading_mode"_a = loading_mode,
        "thread_count"_a = std::move(thread_count), "original_frame_reader"_a = original_frame_reader,
        "avatar_reader"_a = avatar_reader);
    // Registered only once built: a failed build leaves the table as it was. A name
    // already there keeps its place; its old store goes (and closes its readers)
    // once nothing else holds it.
    video_table(core)[video_name] = store;
}

py::object get_num_frames(py::handle core, py::handle video_name) {
    py::object store = registered_store(video_table(core), video_name);
    if (store.is_none()) return py::int_(-1);
    return int_or_none_result(store.attr("num_frames"), "get_num_frames");
}

}  // namespace checked

// Closes every frame store of the table (readers, temporary folder), quietly, so that a
// failing close does not stop the others, and empties the table. Returns what it let
// go of: each store and the readers it closed.
py::list close_videos(py::handle core) {
    py::object table = state::video_table_attr(core);
    py::object close = global("VideoData").attr("_close");
    py::list released;
    for (py::handle store : table.attr("values")()) {
        released.append(store);
        py::object readers = close(store, "quiet"_a = true);
        if (PyList_Check(readers.ptr()))
            for (py::handle reader : readers) released.append(reader);
    }
    table.attr("clear")();
    return released;
}

void define_core_setup(py::handle cls) {
    def_init(cls, &init, py::arg("audio_encoder_path") = py::str(""),
             py::arg("output_size") = -1);
    def_method(cls, "set_audio_encoder", &set_audio_encoder, py::arg("path"));
    def_method(cls, "set_audio_feature", &set_audio_feature, py::arg("feature_source"));
    def_method(cls, "set_output_size", &set_output_size, py::arg("output_size"));
    def_method(cls, "_for_new_model", &for_new_model);
    def_add_video(cls, &add_video);
}

void define_core_queries(py::handle cls) {
    def_method(cls, "get_num_frames", &get_num_frames, py::arg("video_name"));
    def_static(cls, "get_runtime_version", &get_runtime_version);
}

void register_core(py::module_& m) {
    py::object cls = vx::make_plain_class(
        m, kCore,
        "Generator core: the audio encoder, the nearest-cluster index, the output width "
        "and the table of a model's videos, from which it makes lip-synced frames.");
    cls.attr("__annotations__") = py::dict("_runtime_version"_a = py::type::of(py::str()));
    cls.attr("_runtime_version") = global("RUNTIME_VERSION");
    define_core_setup(cls);
    define_core_single(cls);
    define_core_batch(cls);
    define_core_original(cls);
    define_core_queries(cls);
    for (CoreMethod* method : {&own_core.set_audio_encoder, &own_core.set_output_size, &own_core.add_video,
                               &own_core.process_audio, &own_core.process_audio_batch,
                               &own_core.get_original_frame, &own_core.get_num_frames})
        method->own = vx::OwnFunction(cls.attr(method->name));
    m.attr(kCore) = cls;
}

}  // namespace generator
