// The gate of the store's native blend: the one test that its native stretches may
// stand in for the blend's calls by name, and the plan it found for them; where they
// may not, why. The plan's rest, settled at the mask step, says what the stretch
// without the GIL takes of the lip frame, the box and the mask, and names why a blend
// that passed the gate goes by name part way (native_blend.cpp runs the plan).
#pragma once

#include "common/frame_source.hpp"
#include "common/own_parts.hpp"
#include "framiq/bindings.hpp"
#include "framiq/blend_steps.hpp"
#include "framiq/composite.hpp"

#include <cstdint>
#include <memory>

namespace framiq {

// The width a caller shows blended frames at (the height follows; 0: as they come),
// scaled with the package's own resize.
struct Output {
    std::int64_t width = 0;
};

// Why a blend goes by name. The gate's reasons come in the order it tests them; its
// replaced parts are named in blend_gate.cpp.
namespace why {
constexpr const char* kPartsUnknown = "the package's own parts are not known";
constexpr const char* kBlendReplaced = "VideoData.get_blended_frame is replaced";
constexpr const char* kNoReader = "no recorded-frame reader";
constexpr const char* kReaderClosed = "the recorded-frame reader is closed";
constexpr const char* kNotMp4 = "the recorded-frame reader is not an MP4VideoReader";
constexpr const char* kReaderGet = "MP4VideoReader.get is replaced";
constexpr const char* kOutsideVideo = "the frame index is outside the recorded video";
constexpr const char* kNoFaceData = "no face data";
constexpr const char* kFrameWh = "the face data's frame size is not two positive ints";
constexpr const char* kNativeSize = "the recorded video's native size is too large";
constexpr const char* kReadRaised = "a read of the store raised";
// Past the gate: values that the pixel work does not take.
constexpr const char* kBoxOrLip = "the face box or the lip frame is not one the pixel work takes";
constexpr const char* kMask = "the mask is not a packed uint8 image";
}  // namespace why

// The plan of a native blend, as the gate found it: where the recorded frame comes
// from, the sizes it goes through and which read comes first.
struct Plan {
    std::shared_ptr<vx::NativeFrameSource> source;
    std::int64_t at = 0;  // the recorded frame's position in its video
    // The steps by name read the recorded frame, then the lip frame. A lip frame of a
    // reader of the package's own (nothing outside sees when it is read) is read first,
    // and the recorded frame deferred into the blend's stretch without the GIL: the
    // threads of a blend pool then come to the recorded video's one decoder in a
    // steadier order, and a frame gives up the GIL once. Errors still come in the order
    // of the steps by name (native_blend.cpp).
    bool lip_first = false;
    Size at_face;  // the face data's frame size, which the frame is read at
    Size native;   // the recorded video's size to scale back up to, if any
    Size output;   // the output's size to scale to, if any

    // The rest, settled at the mask step (plan_rest) once the lip frame, the face box and
    // the mask's look-up are in: the second deferral, and where the first ends.
    // - mask_in_stretch: the mask's JPEG, on a miss, is decoded in the blend's stretch
    //   where the pixel work takes the box and the lip frame and the JPEG's header gives
    //   the box's size; otherwise the engine's decode_jpeg decodes it by name, as
    //   _get_mask does, under the mask lock.
    // - recorded_in_stretch: all of the rest runs in that stretch (the mask decoded there,
    //   or one the pixel work takes), so a recorded frame still deferred is read there.
    //   Otherwise it is read at once, before the rest and with no lock held: a mask
    //   decoded by name comes after it (a read that fails leaves the mask cache as it
    //   was), and a blend by name takes it.
    // A step between the deferred read and its place that fails has the read made first,
    // so that its failure comes first, as in the steps by name (native_blend.cpp).
    bool mask_in_stretch = false;
    bool recorded_in_stretch = false;
};

// Holds the package's own parts of a blend, from the class and the module (at import).
void remember_own_parts(py::handle video_data);

// Whether the store's get_blended_frame is the package's own, and `resize` the
// package's resize_image: a blend for output may then stand in for the one, and scale
// natively in place of the other.
bool own_blend(py::handle self);
bool own_resize(py::handle resize);

// The gate: null when the native stretches may stand in (`plan` then says how), else
// why not.
const char* native_plan(py::handle self, std::int64_t index, const Output* output, Plan& plan);

// The plan's rest, from the face box, the lip frame and the mask's look-up; what the
// pixel work takes of them goes into `job`. Null, or why the blend goes by name (a mask
// still to decode by name is judged once decoded, by takes_mask).
const char* plan_rest(Plan& plan, const FaceBox& box, py::handle lip, const MaskLookup& mask, BlendJob& job);

// Whether the pixel work takes `mask` (a packed uint8 image), which then goes into `job`.
bool takes_mask(py::handle mask, BlendJob& job);

// An integer (anything with __index__) within [low, high], else false.
bool int_value(py::handle obj, std::int64_t low, std::int64_t high, std::int64_t& out);

}  // namespace framiq
