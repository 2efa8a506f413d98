// A recorded-frame reader that another extension module reads without the GIL.
// quillon exports, as a capsule named kFrameSourceCapsule, a function that gives the
// source behind an MP4VideoReader object; the frame store reads its recorded frames
// through it without the GIL, before its pixel work.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

namespace vx {

class NativeFrameSource {
public:
    virtual ~NativeFrameSource() = default;
    virtual std::int64_t frame_count() const = 0;
    // Frame `index`, 0 <= index < frame_count(), as packed BGR rows in a buffer from
    // malloc that the caller frees. Runs without the GIL; throws standard exceptions
    // (std::out_of_range for an index the stream does not hold).
    virtual std::uint8_t* read(std::int64_t index, int& width, int& height) = 0;
};

constexpr const char* kFrameSourceCapsule = "velatrix.engine.quillon._frame_source";

// Called with the GIL: the source of `reader` when it is exactly an MP4VideoReader
// (a reference that keeps it alive past a close()), else null. Throws for a closed one.
using FrameSourceOf = std::shared_ptr<NativeFrameSource> (*)(PyObject* reader);

}  // namespace vx
