// Model loading: set_model builds the model's video graph, load_data registers every
// video of it with the generator, reading everything in place from the one container.
#include "common/on_failure.hpp"
#include "runtime/bind_model.hpp"
#include "runtime/bindings.hpp"
#include "runtime/collaborator_attrs.hpp"
#include "runtime/model_lifecycle.hpp"
#include "runtime/velatrix_attrs.hpp"

#include <string>

namespace runtime {

using namespace pybind11::literals;

namespace {

void load_into(py::object self, py::handle graph, py::handle generator);

// The whole new model is built and checked before the serving one is touched: a
// failure at any step leaves the serving model (graph, videos, flags) as it was.
py::object set_model(py::object self, py::object model_path) {
    vx::arg_pystr(model_path, "set_model", "model_path");  // before any step
    if (PyUnicode_GET_LENGTH(model_path.ptr()) == 0) {
        log("error", "No model path provided to set_model()");
        throw py::value_error("Model path cannot be empty");
    }
    if (serves(self, model_path)) {
        // Recorded all the same: after a failed switch it named the model that failed.
        record_path(self, model_path);
        log("debug", "Model path is the same as the current model path, skipping");
        return py::none();
    }
    // os.path.exists answers False for a path the system cannot take (a NUL inside),
    // so such a path is refused here instead of being cut short.
    if (!arg_truth(global("os").attr("path").attr("exists")(model_path))) {
        raise(PyExc_FileNotFoundError, concat("Model path ", model_path, " does not exist"));
    }
    record_path(self, model_path);

    py::object graph = guarded("Failed to create VideoGraph or load workspace: ", [&] {
        py::object extract = attrs::settings(self).attr("EXTRACT_WORKSPACE_TO_LOCAL");
        py::object workspace =
            global("VideoGraph").attr("from_workspace")(model_path, "extract_to_local"_a = extract);
        return workspace.attr("load_workspace")();
    });
    guarded("Failed to update runtime configs: ",
            [&] { graph.attr("update_runtime_configs")(attrs::settings(self)); });
    py::object staged = staging_generator(self);
    guarded("Failed to set output size: ",
            [&] { staged.attr("set_output_size")(setting::output_width(attrs::settings(self))); });
    vx::on_failure([&] { guarded("load_data() failed: ", [&] { load_into(self, graph, staged); }); },
                   [&] {
                       discard(staged);
                       throw;
                   });
    swap_in(self, graph, staged, model_path);
    return self;
}

// format_version, else version, else 1; it must compare as at least 2.
void check_format_version(py::object self, py::handle manifest) {
    py::object version = py::int_(1);
    for (const char* key : {"format_version", "version"}) {
        if (manifest.contains(key)) {
            version = manifest[key];
            break;
        }
    }
    int recent = PyObject_RichCompareBool(version.ptr(), py::int_(2).ptr(), Py_GE);
    if (recent < 0) throw py::error_already_set();
    if (!recent) {
        raise(PyExc_RuntimeError,
              concat("This model uses an outdated container format (v1). Please upgrade:",
                     vx::kUpgradeInstructions, str_of(attrs::model_path(self))));
    }
}

// The cluster centres: one .npy array, or "arr_0" of an .npz archive (by the entry
// name's case-sensitive suffix); never unpickled.
py::object read_centres(py::handle container, py::handle manifest) {
    py::object name = manifest["audio"]["feature_centers_file"];
    py::object data = global("BytesIO")(container.attr("read_file")(name));
    py::object load = global("np").attr("load");
    if (!arg_truth(name.attr("endswith")(".npz"))) return load(data, "allow_pickle"_a = false);
    py::object archive = load(data, "allow_pickle"_a = false);
    // The archive keeps its zip file open until closed, even when the lookup fails.
    auto close = [&archive] {
        py::object close_archive = attr_or_none(archive, "close");
        if (!close_archive.is_none()) close_archive();
    };
    py::object centres;
    try {
        centres = archive[py::str("arr_0")];
    } catch (py::error_already_set&) {
        close();
        throw;
    }
    close();
    return centres;
}

std::pair<py::object, py::object> entry_range(py::handle container, py::handle name) {
    py::object range = container.attr("get_entry")(name);
    return {range[py::int_(0)], range[py::int_(1)]};
}

// The manifest's frame count against what the video holds: a count past the frames the
// container lists would fail every frame beyond them with an index error that names the
// declared count as the range. Closes the reader when it refuses.
void check_frame_count(py::handle name, py::handle reader) {
    py::object listed = attr_or_none(reader, "_listed_frames");
    if (!PyLong_Check(listed.ptr()) || PyLong_AsLongLong(listed.ptr()) < 0) return;
    py::object declared = reader.attr("size")();
    if (PyObject_RichCompareBool(declared.ptr(), listed.ptr(), Py_GT) != 1) return;
    reader.attr("close")();
    raise(PyExc_ValueError, concat("Video '", str_of(name), "' declares ", str_of(declared),
                                   " frames in manifest.json, but its video holds ", str_of(listed)));
}

void register_video(py::object self, py::handle generator, py::handle container, py::handle name,
                    py::handle video, py::handle entry) {
    py::object settings = attrs::settings(self);
    py::object video_file = entry["video_file"];
    bool cache = equals(entry.attr("get")("type"), py::str("LoopingVideo")) &&
                 !arg_truth(entry.attr("get")("single_direction", false));
    auto [offset, size] = entry_range(container, video_file);
    py::object reader = global_or_import("MP4VideoReader", "velatrix.engine.quillon")(
        container.attr("path"), "base_offset"_a = offset, "file_size"_a = size,
        "frame_count"_a = entry.attr("get")("frame_count", 0), "cache_frames"_a = cache,
        "decoder_threads"_a = py::getattr(settings, "DECODER_THREADS", py::int_(0)));
    check_frame_count(name, reader);
    video.attr("_original_frame_reader") = reader;

    py::object face_data = py::str("");
    py::object lip_reader = py::none();
    py::object lip_sync = entry.attr("get")("lip_sync");
    if (arg_truth(lip_sync)) {
        face_data = global("BytesIO")(container.attr("read_file")(lip_sync["h5_file"]));
        auto [bases_offset, bases_size] = entry_range(container, lip_sync["bases_file"]);
        auto [patches_offset, patches_size] = entry_range(container, lip_sync["patches_file"]);
        py::object path = container.attr("path");
        lip_reader = global("PatchReader")(
            path, path, "meta"_a = lip_sync, "decode_fn"_a = "webp", "bases_offset"_a = bases_offset,
            "bases_size"_a = bases_size, "patches_offset"_a = patches_offset,
            "patches_size"_a = patches_size, "preload"_a = settings.attr("PRELOAD_TO_MEMORY"));
    }
    generator.attr("add_video")(
        name, "video_path"_a = "", "framiq_path"_a = face_data, "avatar_data_path"_a = "",
        "compression_type"_a = settings.attr("COMPRESS_METHOD"),
        "loading_mode"_a = settings.attr("LOADING_MODE"), "thread_count"_a = attrs::num_threads(self),
        "original_frame_reader"_a = reader, "avatar_reader"_a = lip_reader);
}

// Registers every video of `graph` that the manifest lists with `generator`.
void load_into(py::object self, py::handle graph, py::handle generator) {
    py::object container = graph.attr("imx_container");
    if (container.is_none() || !arg_truth(container.attr("has_metadata"))) {
        raise(PyExc_RuntimeError,
              py::str("Unexpected state: model loaded without an IMX v2 container. This should not "
                      "happen \u2014 legacy TAR models are auto-converted."));
    }
    global_or_import("MP4VideoReader", "velatrix.engine.quillon");
    py::object manifest = container.attr("metadata");
    check_format_version(self, manifest);
    global_or_import("PatchReader", "velatrix.engine.tessaro");

    generator.attr("set_audio_feature")(read_centres(container, manifest));

    py::list videos(graph::videos(graph).attr("items")());
    py::str count = str_of(py::int_(py::len(videos)));
    py::str line = concat("Loading model data (IMX v2 fast path): ", count, " videos");
    if (arg_truth(attrs::settings(self).attr("PRELOAD_TO_MEMORY")))
        line = concat(line, ", PRELOAD_TO_MEMORY enabled");
    log("info", line);

    for (py::handle pair : videos) {
        py::object name = pair[py::int_(0)];
        py::object entry = manifest["videos"].attr("get")(name);
        if (entry.is_none()) {
            log("warning", concat("Skipping video '", str_of(name), "' - not in manifest.json"));
            continue;
        }
        register_video(self, generator, container, name, pair[py::int_(1)], entry);
    }
    log("info", "Model data loaded successfully (IMX v2 fast path)");
}

void load_data(py::object self) {
    if (arg_truth(attrs::video_loaded(self))) return;
    py::object graph = attrs::video_graph(self);
    if (graph.is_none()) {
        log("error", "Video graph is None. Model may not be set properly.");
        throw py::value_error("Video graph is not set. Call set_model() first.");
    }
    load_into(self, graph, attrs::generator(self));
    record_loaded(self, true);
}

}  // namespace

void define_model_loading(py::handle cls) {
    def_method(cls, "set_model", &set_model, py::arg("model_path"));
    def_method(cls, "load_data", &load_data);
}

}  // namespace runtime
