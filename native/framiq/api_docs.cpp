// The documentation of velatrix.engine.framiq's public names (see common/api_docs.hpp).
#include "common/api_docs.hpp"

namespace framiq {

// Hands vx::document the module's description and, for each public name, a signature string and a
// one-line summary; dotted keys such as VideoData.num_frames name a member of a class.
void document(pybind11::module_& m) {
    // num_frames and has_lip_sync are listed with call signatures, though bind_frame_access.cpp
    // installs both as properties read without a call; get_avatar_frame raises unless cluster_idx
    // lies in [0, num_clusters).
    vx::document(m, "The frame store of one avatar video: recorded frames, face data, lip frames and their blend.", {
        {"load_video_inference_data", "(h5_path: str | io.BytesIO) -> VideoInferenceData",
         "Read one video's HDF5 face data from a path or an io.BytesIO."},
        {"LipFormat.detect", "(avatar_data_path: str) -> str", "The lip-frame layout named by a lip data path."},
        {"VideoData.__init__",
         "(self, video_path: str, framiq_path: str | io.BytesIO, avatar_data_path: str, lip_format: str, "
         "compression_type: velatrix.engine.CompressionType, loading_mode: velatrix.engine.LoadingMode, "
         "thread_count: int = 0, *, original_frame_reader: typing.Any = None, avatar_reader: typing.Any = None) -> None",
         "A frame store over one video, its face data and its lip frames, loaded as loading_mode says."},
        {"VideoData.get_original_frame", "(self, frame_idx: int) -> numpy.ndarray | None", "Recorded frame frame_idx (BGR)."},
        {"VideoData.get_avatar_frame", "(self, frame_idx: int, cluster_idx: int, num_clusters: int) -> numpy.ndarray | None",
         "The lip frame of (frame_idx, cluster_idx)."},
        {"VideoData.get_blended_frame", "(self, frame_idx: int, cluster_idx: int, num_clusters: int) -> numpy.ndarray | None",
         "Recorded frame frame_idx with the lip frame of cluster_idx blended into its face box."},
        {"VideoData.has_lip_data", "(self) -> bool", "Whether the store has lip frames and face data."},
        {"VideoData.num_frames", "(self) -> int", "The number of recorded frames."},
        {"VideoData.has_lip_sync", "(self) -> bool", "Whether the video can be lip-synced."},
    });
}

}  // namespace framiq
