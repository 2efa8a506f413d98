// The frame store's state, each attribute's name written once. VideoData keeps its
// state in real instance attributes that the generator, the hosts and the tests read
// and replace by name, so every reader here looks its name up at each call.
//
// The readers are here, for every file. Each attribute is written only in the file
// that owns it, through the name below: loading and closing (bind_video_data.cpp), the
// on-demand decoder and its frame cache (bind_frame_access.cpp), the mask cache
// (blend_steps.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace framiq {
namespace py = pybind11;

namespace state {

// What the store was made with.
constexpr const char* kVideoPath = "_video_path";
constexpr const char* kFramiqPath = "_framiq_path";
constexpr const char* kAvatarDataPath = "_avatar_data_path";
constexpr const char* kLipFormat = "_lip_format";
constexpr const char* kCompressionType = "_compression_type";
constexpr const char* kLoadingMode = "_loading_mode";
constexpr const char* kThreadCount = "_thread_count";
constexpr const char* kProvidedAvatarReader = "_provided_avatar_reader";
constexpr const char* kTempDir = "_temp_dir";

// What loading gives: the face data, the recorded frames (a reader, or frames stored at
// load time) and the lip-frame reader; a background load's thread, end and failure.
constexpr const char* kData = "_data";
constexpr const char* kOriginalFrameReader = "_original_frame_reader";
constexpr const char* kFrames = "_frames";
constexpr const char* kAvatarReader = "_avatar_reader";
constexpr const char* kLoadingThread = "_loading_thread";
constexpr const char* kLoaded = "_loaded";
constexpr const char* kLoadError = "_load_error";

// An on-demand store's decoder of the video file and its encoded frames by index.
constexpr const char* kOnDemandReader = "_on_demand_reader";
constexpr const char* kOnDemandCache = "_on_demand_cache";

// The mask cache: the last decoded mask, its frame index and the lock over both (the
// store's one lock; what it spans and its place in the lock order: blend_steps.hpp).
constexpr const char* kCachedMask = "_cached_mask";
constexpr const char* kCachedMaskIdx = "_cached_mask_idx";
constexpr const char* kMaskLock = "_mask_lock";

inline py::object video_path(py::handle store) { return store.attr(kVideoPath); }
inline py::object framiq_path(py::handle store) { return store.attr(kFramiqPath); }
inline py::object avatar_data_path(py::handle store) { return store.attr(kAvatarDataPath); }
inline py::object lip_format(py::handle store) { return store.attr(kLipFormat); }
inline py::object compression_type(py::handle store) { return store.attr(kCompressionType); }
inline py::object loading_mode(py::handle store) { return store.attr(kLoadingMode); }
inline py::object thread_count(py::handle store) { return store.attr(kThreadCount); }
inline py::object provided_avatar_reader(py::handle store) { return store.attr(kProvidedAvatarReader); }
inline py::object temp_dir(py::handle store) { return store.attr(kTempDir); }

// The face data (a VideoInferenceData), or None.
inline py::object face_data(py::handle store) { return store.attr(kData); }
inline py::object original_frame_reader(py::handle store) { return store.attr(kOriginalFrameReader); }
inline py::object frames(py::handle store) { return store.attr(kFrames); }
inline py::object avatar_reader(py::handle store) { return store.attr(kAvatarReader); }
// The threading.Event set when loading has ended, well or not.
inline py::object loaded(py::handle store) { return store.attr(kLoaded); }

inline py::object on_demand_reader(py::handle store) { return store.attr(kOnDemandReader); }
inline py::object on_demand_cache(py::handle store) { return store.attr(kOnDemandCache); }

inline py::object cached_mask(py::handle store) { return store.attr(kCachedMask); }
inline py::object cached_mask_idx(py::handle store) { return store.attr(kCachedMaskIdx); }
inline py::object mask_lock(py::handle store) { return store.attr(kMaskLock); }

}  // namespace state

// The face data record's fields (VideoInferenceData, made in bind_records.cpp).
namespace record {

constexpr const char* kFrameWh = "frame_wh";
constexpr const char* kFaceCoords = "face_coords";
constexpr const char* kFaceMasks = "face_masks";

// The (width, height) of the frames that the boxes and masks refer to.
inline py::object frame_wh(py::handle data) { return data.attr(kFrameWh); }
// A BoundingBox per recorded frame.
inline py::object face_coords(py::handle data) { return data.attr(kFaceCoords); }
// The JPEG bytes of a mask per recorded frame (none at all: no masks).
inline py::object face_masks(py::handle data) { return data.attr(kFaceMasks); }

}  // namespace record

}  // namespace framiq
