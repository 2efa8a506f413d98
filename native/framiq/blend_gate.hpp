// The gate of the store's native blend: the one test that its native stretches may
// stand in for the blend's calls by name, and, where they may not, why. It also names
// why a blend that passed it goes by name part way (native_blend.cpp).
#pragma once

#include "common/frame_source.hpp"
#include "framiq/bindings.hpp"
#include "framiq/composite.hpp"

#include <cstdint>
#include <memory>

namespace framiq {

// The width a caller shows blended frames at (the height follows; 0: as they come) and
// the resize it would scale them with.
struct Output {
    std::int64_t width = 0;
    py::handle resize;
};

// Why a blend goes by name. The gate's reasons come in the order it tests them; its
// replaced parts are named in blend_gate.cpp.
namespace why {
constexpr const char* kPartsUnknown = "the package's own parts are not known";
constexpr const char* kOutputResize = "the output's resize is not resize_image";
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

// Where a native blend starts: the recorded frame's source, its position and the
// sizes the frame goes through.
struct Start {
    std::shared_ptr<vx::NativeFrameSource> source;
    std::int64_t at = 0;
    bool lip_first = false;
    Size at_face;
    Size native;
    Size output;
};

// Holds the package's own parts of a blend, from the class and the module (at import).
void remember_own_parts(py::handle video_data);

// The gate: null when the native stretches may stand in (`start` then says where they
// start), else why not.
const char* native_start(py::handle self, std::int64_t index, const Output* output, Start& start);

// An integer (anything with __index__) within [low, high], else false.
bool int_value(py::handle obj, std::int64_t low, std::int64_t high, std::int64_t& out);

}  // namespace framiq
