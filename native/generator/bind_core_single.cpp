// _PythonVelatrixRuntime.process_audio and get_original_frame: one frame at a time,
// with the fallback video and its warning once per requested name.
#include "common/args.hpp"
#include "generator/bindings.hpp"
#include "generator/core_ops.hpp"
#include "generator/core_state.hpp"

namespace generator {
namespace {

// The two fields this file writes are made on first use and are about the videos of one
// model (a core forked for a new model starts without them).
using state::kFallbackFrameIdx;
using state::kWarnedVideos;

// Adds the name to `_warned_videos` (made on first use); true when it was not there.
bool first_warning(py::handle self, py::handle video_name) {
    if (!py::hasattr(self, kWarnedVideos)) self.attr(kWarnedVideos) = py::set();
    py::object warned = self.attr(kWarnedVideos);
    int seen = PySequence_Contains(warned.ptr(), video_name.ptr());
    if (seen < 0) throw py::error_already_set();
    if (seen) return false;
    warned.attr("add")(video_name);
    return true;
}

// The frame index within a store: Python's modulo when the store knows its count.
py::object wrapped_index(py::handle store, const py::int_& frame_idx) {
    std::int64_t frames = vx::arg_int(store.attr("num_frames"), "num_frames", "num_frames");
    if (frames <= 0) return frame_idx;
    return py::int_(floor_mod(frame_idx, frames));
}

// The next frame of the fallback video. The counter is taken modulo the current
// fallback's frame count, so a fallback that changed to a shorter video never
// yields a frame outside it.
py::object next_fallback_index(py::handle self, py::handle store) {
    if (!py::hasattr(self, kFallbackFrameIdx)) self.attr(kFallbackFrameIdx) = py::int_(0);
    std::int64_t frames = vx::arg_int(store.attr("num_frames"), "num_frames", "num_frames");
    std::int64_t period = frames > 1 ? frames : 1;
    std::int64_t counter = vx::arg_int(self.attr(kFallbackFrameIdx), "process_audio",
                                       kFallbackFrameIdx);
    std::int64_t index = floor_mod(counter, period);
    self.attr(kFallbackFrameIdx) = py::int_((index + 1) % period);
    return py::int_(index);
}

py::object process_audio(py::object self, py::object mel_chunk, py::object video_name,
                         py::object frame_idx) {
    py::int_ index = vx::arg_pyint(frame_idx, "process_audio", "frame_idx");
    vx::arg_pystr(video_name, "process_audio", "video_name");
    return checked::process_audio(self, mel_chunk, video_name, index);
}

py::object get_original_frame(py::object self, py::object video_name, py::object frame_idx) {
    py::int_ index = vx::arg_pyint(frame_idx, "get_original_frame", "frame_idx");
    vx::arg_pystr(video_name, "get_original_frame", "video_name");
    return checked::get_original_frame(self, video_name, index);
}

}  // namespace

namespace checked {

py::object process_audio(py::handle self, py::handle mel_chunk, py::handle video_name, const py::int_& index) {
    py::object index_obj = state::audio_features(self);
    py::object embedding = state::audio_encoder(self).attr("encode")(mel_chunk);
    py::object cluster = index_obj.attr("find_nearest")(embedding);
    py::object clusters = index_obj.attr("num_clusters");

    py::dict table = video_table(self);
    py::object store = registered_store(table, video_name);
    py::object frame_index;
    if (!store.is_none() && vx::arg_truth(store.attr("has_lip_sync"))) {
        self.attr(kFallbackFrameIdx) = py::int_(0);
        frame_index = wrapped_index(store, index);
    } else {
        const char* reason = store.is_none() ? "' not found" : "' has no lip-sync data";
        auto [fallback, fallback_name] = first_lip_sync_video(table);
        if (first_warning(self, video_name)) {
            log("warning", vx::concat("Video '", video_name, reason, ", using fallback '", fallback_name, "'"));
        }
        frame_index = next_fallback_index(self, fallback);
        store = fallback;
    }
    return blended_output_frame(self, store, frame_index, cluster, clusters);
}

py::object get_original_frame(py::handle self, py::handle video_name, const py::int_& index) {
    py::dict table = video_table(self);
    py::object store = registered_store(table, video_name);
    if (store.is_none()) {
        if (PyDict_Size(table.ptr()) == 0)
            raise(PyExc_RuntimeError, vx::concat("Video not found: ", video_name));
        py::list items(table.attr("items")());
        py::object first = items[0];
        store = first[py::int_(1)];
        if (first_warning(self, video_name)) {
            log("warning",
                vx::concat("Video '", video_name, "' not found for original frame, using fallback '",
                           py::object(first[py::int_(0)]), "'"));
        }
    }
    py::object frame = store.attr("get_original_frame")(wrapped_index(store, index));
    return scale_to_output(self, frame);
}

}  // namespace checked

void define_core_single(py::handle cls) {
    def_method(cls, "process_audio", &process_audio, py::arg("mel_chunk"), py::arg("video_name"),
               py::arg("frame_idx"));
}

void define_core_original(py::handle cls) {
    def_method(cls, "get_original_frame", &get_original_frame, py::arg("video_name"),
               py::arg("frame_idx"));
}

}  // namespace generator
