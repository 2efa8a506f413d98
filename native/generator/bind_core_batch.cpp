// _PythonVelatrixRuntime.process_audio_batch: one encoder call and one index call for
// the whole batch, then the blends in turn or on a pool made for the call.
#include "common/args.hpp"
#include "generator/bindings.hpp"
#include "generator/core_ops.hpp"
#include "generator/core_state.hpp"
#include "generator/item_pool.hpp"
#include "common/nogil.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace generator {
namespace {

constexpr const char* kWhere = "process_audio_batch";

py::object checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// What every item reads; the caller keeps it alive until every item has finished.
struct Batch {
    py::object core;
    py::object store;
    std::vector<py::int_> frame_indices;  // one per chunk, or fewer when the caller gave fewer
    std::size_t chunks = 0;
    py::object cluster_indices;
    py::object num_clusters;
};

// The indices the chunks use, each as the single-frame path takes its frame_idx (any
// number through int(), text refused), tested before any work. Extra entries are ignored.
std::vector<py::int_> checked_indices(const py::list& indices, std::size_t chunks) {
    std::size_t used = std::min(chunks, static_cast<std::size_t>(PyList_GET_SIZE(indices.ptr())));
    std::vector<py::int_> checked;
    checked.reserve(used);
    for (std::size_t i = 0; i < used; ++i) {
        std::string name = "frame_indices[" + std::to_string(i) + "]";
        checked.push_back(vx::arg_pyint(PyList_GET_ITEM(indices.ptr(), static_cast<Py_ssize_t>(i)),
                                        kWhere, name.c_str()));
    }
    return checked;
}

py::object blend_item(const Batch& batch, std::size_t i) {
    py::object frames = batch.store.attr("num_frames");
    py::object frame_index = py::int_(0);
    if (vx::arg_int(frames, "num_frames", "num_frames") > 0) {
        // Read only while the store knows its count: a short list fails here, as the
        // host's list indexing would, but saying which argument fell short.
        if (i >= batch.frame_indices.size()) {
            throw py::index_error(std::string(kWhere) + "() argument 'frame_indices' has " +
                                  std::to_string(batch.frame_indices.size()) +
                                  " entries, fewer than the " + std::to_string(batch.chunks) +
                                  " mel chunks");
        }
        frame_index = checked(PyNumber_Remainder(batch.frame_indices[i].ptr(), frames.ptr()));
    }
    py::object cluster = checked(PyObject_GetItem(batch.cluster_indices.ptr(), py::int_(i).ptr()));
    cluster = checked(PyNumber_Long(cluster.ptr()));
    return blended_output_frame(batch.core, batch.store, frame_index, cluster, batch.num_clusters);
}

py::list process_audio_batch(py::object self, py::object mel_chunks, py::object video_name,
                             py::object frame_indices, py::object max_workers) {
    py::int_ workers = vx::arg_pyint(max_workers, kWhere, "max_workers");
    py::list chunks = vx::arg_list(mel_chunks, kWhere, "mel_chunks");
    vx::arg_pystr(video_name, kWhere, "video_name");
    py::list indices = vx::arg_list(frame_indices, kWhere, "frame_indices");
    return checked::process_audio_batch(self, chunks, video_name, indices, workers);
}

}  // namespace

py::list checked::process_audio_batch(py::handle self, const py::list& chunks, py::handle video_name,
                                      const py::list& indices, const py::int_& max_workers) {
    std::int64_t workers = saturated(max_workers);
    std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(chunks.ptr()));
    std::vector<py::int_> frame_index_values = checked_indices(indices, n);
    if (n == 0) return py::list();

    py::object index = state::audio_features(self);
    py::object embeddings = state::audio_encoder(self).attr("encode_batch")(chunks);
    Batch batch{py::reinterpret_borrow<py::object>(self), py::none(), std::move(frame_index_values), n,
                index.attr("find_nearest_batch")(embeddings), index.attr("num_clusters")};

    // The fallback is silent here and keeps the caller's indices.
    py::dict table = video_table(self);
    batch.store = registered_store(table, video_name);
    if (batch.store.is_none() || !vx::arg_truth(batch.store.attr("has_lip_sync")))
        batch.store = first_lip_sync_video(table).first;

    std::vector<py::object> frames(n);
    {
        // Workers take the GIL for their Python calls only; the caller waits without it.
        vx::NoGil release;
        run_items(n, workers, [&](std::size_t i) {
            vx::WithGil gil;
            frames[i] = blend_item(batch, i);
        });
    }
    py::list result(n);
    for (std::size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), frames[i].release().ptr());
    return result;
}

void define_core_batch(py::handle cls) {
    def_method(cls, "process_audio_batch", &process_audio_batch, py::arg("mel_chunks"),
               py::arg("video_name"), py::arg("frame_indices"), py::arg("max_workers") = 1);
}

}  // namespace generator
