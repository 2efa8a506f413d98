// The pixel work of one blended frame in two stretches without the GIL, on either side of
// the lip frame's read: first the recorded frame, read and brought to the face data's
// size; then the face mask's decode, the blend of the lip frame under it and the scaling
// to the recorded video's size and to the output width. Pure C++; the binding decides
// the sizes beforehand, by the rules that its steps by name follow too.
#pragma once

#include "_imaging/image.hpp"
#include "common/frame_source.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace framiq {

struct Size {
    int width = 0;
    int height = 0;
    bool empty() const { return width == 0; }
    bool operator==(const Size& o) const { return width == o.width && height == o.height; }
    bool operator!=(const Size& o) const { return !(*this == o); }
};

struct FreeBuffer {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using Pixels = std::unique_ptr<std::uint8_t[], FreeBuffer>;

// A packed BGR image in a malloc'd buffer (handed to NumPy without a copy).
struct OwnedImage {
    Pixels data;
    int width = 0;
    int height = 0;
    imaging::MutableImageView view() const {
        return {data.get(), height, width, static_cast<std::ptrdiff_t>(width) * 3};
    }
};

// Pixels lent by this thread's small pool of buffers and given back when the holder
// ends, so that the megabytes of an image between two steps do not land on fresh pages
// every frame. A blend that runs inside another on the same thread borrows another buffer.
class Scratch {
public:
    Scratch() = default;
    Scratch(Scratch&& other) noexcept;
    Scratch& operator=(Scratch&& other) noexcept;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();
    imaging::MutableImageView take(Size size);

private:
    void give_back() noexcept;
    std::vector<std::uint8_t> buffer_;
    bool held_ = false;
};

// A frame on its way through the blend: pixels of its own or borrowed ones.
struct Frame {
    OwnedImage owned;
    Scratch scratch;
    imaging::MutableImageView view;

    // The pixels as an image of the frame's own (a copy when they are borrowed).
    OwnedImage release();
};

// The recorded frame `index` of `source` at size `at_face` (resized when it comes at
// another size). `more_steps`: a resize to another size follows, so this one may go
// into borrowed pixels. Throws what the source and the resize throw.
Frame read_recorded(vx::NativeFrameSource& source, std::int64_t index, Size at_face, bool more_steps);

struct BlendJob {
    // The face box and the lip frame.
    std::int64_t x1 = 0;
    std::int64_t y1 = 0;
    int face_w = 0;
    int face_h = 0;
    imaging::ImageView lip;
    // The mask: decoded from `mask_jpeg` into `mask_out` when that is set, else `mask`.
    const std::uint8_t* mask_jpeg = nullptr;
    std::size_t mask_jpeg_size = 0;
    imaging::MutableImageView mask_out;
    imaging::ImageView mask;
    bool mask_decoded = false;  // set once mask_out holds the decoded mask
    // The sizes the blended frame is scaled to, in turn; empty: not scaled.
    Size native;
    Size output;
};

// Decodes the mask, blends the lip frame into `frame` in place and scales the result;
// returns it. Throws what the steps throw.
OwnedImage blend_and_scale(Frame frame, BlendJob& job);

}  // namespace framiq
