// VideoData frame access: recorded frames from a reader, from frames decoded on
// demand or from frames stored at load time; lip frames by flat index; the counts
// and the lip-sync tests.
#include "common/args.hpp"
#include "framiq/bindings.hpp"
#include "framiq/layout.hpp"
#include "framiq/store_state.hpp"
#include "framiq/texts.hpp"

namespace framiq {

using namespace pybind11::literals;

namespace {

// Compares with equals rather than by identity, against the member fetched by name from the
// module's LoadingMode on each call.
bool is_mode(py::handle mode, const char* member) {
    return equals(mode, global("LoadingMode").attr(member));
}

// Background and on-demand stores make callers that need complete data wait until
// loading has ended; Event.wait releases the GIL.
void wait_for_loading(py::handle self) {
    py::object mode = state::loading_mode(self);
    // Stores in any other loading mode return at once, without looking at the loaded event.
    if (!is_mode(mode, "ASYNC") && !is_mode(mode, "ON_DEMAND")) return;
    py::object loaded = state::loaded(self);
    // Waits with no timeout: the caller blocks until loading sets the event.
    if (!vx::is_set(loaded)) loaded.attr("wait")();
}

// Only exact bytes pass; a bytes subclass or any other object raises TypeError naming its type.
// The reference is handed over from value, which is left empty.
py::bytes require_bytes(py::object value) {
    if (!PyBytes_CheckExact(value.ptr())) {
        std::string msg = std::string("Expected bytes, got ") + Py_TYPE(value.ptr())->tp_name;
        throw py::type_error(msg);
    }
    return py::reinterpret_steal<py::bytes>(value.release());
}

// The recorded frame at the face data's frame size, when the store has face data.
// On-demand frames are left alone while that width is not positive.
py::object at_face_data_size(py::handle self, py::object frame, bool only_positive_width) {
    py::object data = state::face_data(self);
    if (data.is_none()) return frame;
    // The face data's (width, height) stay Python objects, so resize_image gets them as stored.
    auto [width, height] = unpack_pair(record::frame_wh(data));
    std::int64_t target_w = py::cast<std::int64_t>(width);
    std::int64_t target_h = py::cast<std::int64_t>(height);
    // Only on-demand reads pass true, and skip the resize while the stored width is 0 or negative.
    if (only_positive_width && target_w <= 0) return frame;
    auto [w, h] = image_size(frame);
    // A frame already at the target size is returned unchanged.
    if (w == target_w && h == target_h) return frame;
    return global("resize_image")(frame, width, height);
}

// Decodes one frame of the video file for an on-demand store, at the face data's size.
py::object read_on_demand(py::handle self, py::handle index) {
    py::object reader = state::on_demand_reader(self);
    if (reader.is_none()) {
        py::object fresh = global("VideoReader")(state::video_path(self), "", 1);
        // The attribute is read again after the reader is made, since another thread may have
        // stored one meanwhile; the reader stored first is the one kept.
        reader = state::on_demand_reader(self);
        if (reader.is_none()) {
            self.attr(state::kOnDemandReader) = fresh;
            reader = fresh;
        } else {
            // Another thread's reader won; this one would otherwise hold its
            // decoded video until the interpreter collects it.
            fresh.attr("close")();
        }
    }
    // true: a non-positive face-data width leaves the decoded frame at its own size before it is
    // encoded.
    py::object frame = at_face_data_size(self, reader.attr("get")(index), true);
    return global("encode_image")(frame, state::compression_type(self),
                                  "temp_dir"_a = state::temp_dir(self));
}

py::bytes frame_data(py::handle self, std::int64_t frame_idx) {
    // Waits for loading, then serves from one of two sources: the on-demand cache, filled with one
    // decoded and encoded frame per miss, or the frame list stored at load time.
    wait_for_loading(self);
    py::int_ index(frame_idx);
    if (is_mode(state::loading_mode(self), "ON_DEMAND")) {
        py::object cache = state::on_demand_cache(self);
        // PySequence_Contains gives -1 with an error set, else 0 or 1.
        int cached = PySequence_Contains(cache.ptr(), index.ptr());
        if (cached < 0) throw py::error_already_set();
        if (!cached) {
            py::object encoded = read_on_demand(self, index);
            // Cached before the bytes check, so later reads of this index return the same stored
            // value without decoding again.
            cache[index] = encoded;
            return require_bytes(encoded);
        }
        return require_bytes(cache[index]);
    }
    py::object frames = state::frames(self);
    // Negative indices are refused rather than counted from the end: with 10 stored frames, -1
    // raises runtime_error instead of giving frame 9.
    if (frame_idx < 0 || frame_idx >= length(frames))
        throw std::runtime_error(stored_frame_out_of_range(frame_idx));
    return require_bytes(frames[index]);
}

py::bytes get_frame_data(py::object self, py::object frame_idx) {
    return frame_data(self, vx::arg_int(frame_idx, "_get_frame_data", "frame_idx"));
}

// With a reader the frame comes decoded from it; otherwise _get_frame_data is called by attribute,
// so an override on the instance or a subclass is used, and its bytes are decoded.
py::object get_original_frame(py::object self, py::object frame_idx) {
    py::int_ index(vx::arg_int(frame_idx, "get_original_frame", "frame_idx"));
    py::object reader = state::original_frame_reader(self);
    if (reader.is_none() && is_mode(state::loading_mode(self), "ASYNC")) {
        // The background loader may still open a reader for this video: wait for it
        // rather than fail on the empty frame list.
        py::object loaded = state::loaded(self);
        if (!vx::is_set(loaded)) {
            loaded.attr("wait")();
            reader = state::original_frame_reader(self);
        }
    }
    // Reader frames are scaled to the face data's size whenever the two differ.
    if (!reader.is_none()) return at_face_data_size(self, reader.attr("get")(index), false);
    py::object compressed = self.attr("_get_frame_data")(index);
    return global("decode_image")(compressed, state::compression_type(self));
}

// Raises IndexError for a cluster outside [0, clusters); with clusters 0 every cluster is refused.
void require_cluster(std::int64_t cluster, std::int64_t clusters) {
    if (cluster < 0 || cluster >= clusters)
        throw py::index_error(cluster_out_of_range(cluster, clusters));
}

py::object get_avatar_frame(py::object self, py::object frame_idx, py::object cluster_idx,
                            py::object num_clusters) {
    std::int64_t frame = vx::arg_int(frame_idx, "get_avatar_frame", "frame_idx");
    std::int64_t cluster = vx::arg_int(cluster_idx, "get_avatar_frame", "cluster_idx");
    std::int64_t clusters = vx::arg_int(num_clusters, "get_avatar_frame", "num_clusters");
    py::object reader = state::avatar_reader(self);
    if (reader.is_none()) throw std::runtime_error("Avatar reader not initialized");

    std::int64_t index = 0;
    // The lip layout decides how (frame, cluster) maps to the reader's flat index.
    if (equals(state::lip_format(self), global("LipFormat").attr("TIME_FIRST"))) {
        // The sequence length passed on is the reader's whole item count.
        std::int64_t sequence_length = py::cast<std::int64_t>(reader.attr("size")());
        // Zero clusters is reported as Python's own ZeroDivisionError before the range check, so
        // in the time-first layout the caller sees that error, while the frame-first layout raises
        // IndexError for the same input.
        if (clusters == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
            throw py::error_already_set();
        }
        require_cluster(cluster, clusters);
        index = cluster_major_index(frame, cluster, clusters, sequence_length);
    } else {
        require_cluster(cluster, clusters);
        index = frame_major_index(frame, cluster, clusters);
    }
    return reader.attr("get")(py::int_(index));
}

// Counted from the first source available: the reader's size, then the stored frame list when
// non-empty, then, for on-demand stores, the number of face coordinates; else 0. It does not wait
// for loading, so an ASYNC store may report 0 before loading ends.
py::int_ num_frames(py::object self) {
    py::object reader = state::original_frame_reader(self);
    if (!reader.is_none()) return py::int_(py::cast<std::int64_t>(reader.attr("size")()));
    std::int64_t stored = length(state::frames(self));
    if (stored > 0) return py::int_(stored);
    py::object data = state::face_data(self);
    if (is_mode(state::loading_mode(self), "ON_DEMAND") && !data.is_none())
        return py::int_(length(record::face_coords(data)));
    return py::int_(0);
}

// Reads the reader without waiting, unlike has_lip_sync, which waits for loading first.
bool has_lip_data(py::object self) { return !state::avatar_reader(self).is_none(); }

bool has_lip_sync(py::object self) {
    wait_for_loading(self);
    return has_lip_data(self);
}

// Wraps the getter in the builtins property, so the class attribute is read without a call.
py::object property(py::cpp_function getter) {
    return py::module_::import("builtins").attr("property")(getter);
}

}  // namespace

// read_on_demand and frame_data read both attributes, so an on-demand store must be started here
// before its first frame is asked for.
void start_on_demand(py::handle self) {
    self.attr(state::kOnDemandReader) = py::none();
    self.attr(state::kOnDemandCache) = py::dict();
}

void define_frame_access(py::handle cls) {
    def_method(cls, "_get_frame_data", &get_frame_data, py::arg("frame_idx"));
    def_method(cls, "get_original_frame", &get_original_frame, py::arg("frame_idx"));
    def_method(cls, "get_avatar_frame", &get_avatar_frame, py::arg("frame_idx"),
               py::arg("cluster_idx"), py::arg("num_clusters"));
}

void define_lip_queries(py::handle cls) {
    def_method(cls, "has_lip_data", &has_lip_data);
    py::setattr(cls, "num_frames", property(py::cpp_function(&num_frames, py::name("num_frames"))));
    py::setattr(cls, "has_lip_sync",
                property(py::cpp_function(&has_lip_sync, py::name("has_lip_sync"))));
}

}  // namespace framiq
