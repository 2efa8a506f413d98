// The steps of get_blended_frame that its two ways share, each written once: the face
// box, the mask cache, the size check and the upscale to the recorded video's size.
// The way by name calls the store's methods and the engine's functions; the native
// stretches (native_blend.hpp) take these same steps around their own pixel work.
#pragma once

#include "framiq/bindings.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace framiq {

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

// A new mask of 0 x 0 pixels: a frame without mask.
py::object empty_mask();

// The mask cache, read and written with the store's mask lock held. A look-up gives
// either the mask (the cached one, or a new empty mask not to be kept) or the JPEG
// bytes of the frame's mask, to decode and keep.
struct MaskLookup {
    py::object mask{};
    py::object jpeg{};
};
MaskLookup look_up_mask(py::handle self, const py::int_& frame_index);
void keep_mask(py::handle self, const py::int_& frame_index, py::object mask);
// The mask of the JPEG bytes that a look-up gave (the engine's decode_jpeg, or the empty
// mask for no bytes), kept in the cache.
py::object decode_and_keep_mask(py::handle self, const py::int_& frame_index, py::handle jpeg);
// The mask of a frame, decoded by the engine's decode_jpeg under the lock on a miss.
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

// The steps from the blend on, by name, on a frame (an array) read and checked before.
py::object blend_by_name(py::handle self, py::object frame, const FaceBox& box, py::handle lip,
                         py::handle mask);

}  // namespace framiq
