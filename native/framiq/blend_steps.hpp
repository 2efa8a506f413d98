// get_blended_frame's steps, each written once, and their order (blended_by_name): the
// recorded frame, the lip frame, the face box, the mask and its size check, the blend
// and the upscale. The native way (native_blend.hpp) takes the same steps around its
// own pixel work, in the order its plan gives, and fails as this order would.
#pragma once

#include "common/host_lock.hpp"
#include "framiq/bindings.hpp"
#include "framiq/store_state.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace framiq {

// get_blended_frame's arguments, checked as its own.
struct BlendArgs {
    std::int64_t index;
    py::int_ frame_index, cluster, clusters;

    BlendArgs(py::handle frame_idx, py::handle cluster_idx, py::handle num_clusters);
};

// The lip frame of a blend, through the store's get_avatar_frame.
py::object lip_frame(py::handle self, const BlendArgs& args);

// The face box of a frame and the size of its region. Raises when the store has no
// face data, and the host's errors of the box lookup.
struct FaceBox {
    py::object x1, y1;
    std::int64_t width = 0;
    std::int64_t height = 0;
};
FaceBox face_box(py::handle self, const py::int_& frame_index);

// The runtime error when a mask (width, height) does not fit the face box.
void check_mask_size(std::pair<std::int64_t, std::int64_t> mask_size, const FaceBox& box);

// The frame itself when it is writeable, else a private contiguous copy to blend into.
py::object writeable(py::object frame);

// A new mask of 0 x 0 pixels: a frame without mask.
py::object empty_mask();

// The mask cache, read and written with the store's mask lock held; this file writes it.
//
// The mask lock (a host lock: its wait gives up the GIL) is the store's one lock. Lock
// order: it comes last. It is taken with no lock of the store's readers held, and no
// other lock is taken while it is held, so it never spans a recorded frame's read (the
// MP4 reader's decoder lock) or a lip frame's (a patch reader's cache lock, an archive's
// file lock). It spans the cache's look-up and update and, in _get_mask on a miss, the
// mask's own JPEG decode: one decode per store at a time, and a thread that asks for the
// same mask waits for it instead of decoding it again.
//
// A new store's cache: empty, with its lock.
void start_mask_cache(py::handle self);
// A look-up gives either the mask (the cached one, or a new empty mask not to be kept)
// or the JPEG bytes of the frame's mask, to decode.
struct MaskLookup {
    py::object mask{};
    py::object jpeg{};
};
MaskLookup look_up_mask(py::handle self, const py::int_& frame_index);
// A look-up alone, under the mask lock, released on return: what a mask decoded later
// and kept with keep_mask, or decoded by mask_of, starts from.
MaskLookup looked_up_mask(py::handle self, const py::int_& frame_index);
void keep_mask(py::handle self, const py::int_& frame_index, py::object mask);

// _get_mask: the mask of a frame, all under the mask lock: the cached one, a new empty
// one, or on a miss the frame's JPEG bytes decoded by the engine's decode_jpeg (the empty
// mask for no bytes) and kept.
py::object mask_of(py::handle self, const py::int_& frame_index);

// A recorded-frame reader's native width or height (`name`); 0 when it has none.
std::int64_t native_extent(py::handle reader, const char* name);

// The upscale rule: the size to scale a blended frame to, the reader's native size,
// when the frame (its (width, height) from frame_size(), asked only when the native
// size is above 0) is smaller in either dimension; else nothing.
template <class FrameSize>
std::optional<std::pair<std::int64_t, std::int64_t>> upscaled_size(py::handle reader,
                                                                   FrameSize frame_size) {
    const std::int64_t native_w = native_extent(reader, "_width");
    const std::int64_t native_h = native_extent(reader, "_height");
    if (native_w <= 0 || native_h <= 0) return std::nullopt;
    auto [width, height] = frame_size();
    if (width >= native_w && height >= native_h) return std::nullopt;
    return std::make_pair(native_w, native_h);
}

// The blend and the upscale by name, on a frame (an array) read and checked before.
py::object blend_by_name(py::handle self, py::object frame, const FaceBox& box, py::handle lip,
                         py::handle mask);

// get_blended_frame by name: every step through the store's methods and the engine's
// functions, each looked up by name, so that a replaced one is called.
py::object blended_by_name(py::handle self, const BlendArgs& args);

}  // namespace framiq
