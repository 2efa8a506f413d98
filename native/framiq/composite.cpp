#include "framiq/composite.hpp"

#include "_imaging/image_ops.hpp"
#include "_imaging/jpeg.hpp"
#include "common/scaling.hpp"

#include <climits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace framiq {

namespace {

OwnedImage allocate(int width, int height) {
    OwnedImage image;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    image.data.reset(static_cast<std::uint8_t*>(std::malloc(bytes ? bytes : 1)));
    if (!image.data) throw std::bad_alloc();
    image.width = width;
    image.height = height;
    return image;
}

// Images between two steps are never handed out: each thread keeps two buffers for them,
// so that their megabytes do not land on fresh pages every frame.
imaging::MutableImageView scratch(int slot, int width, int height) {
    thread_local std::vector<std::uint8_t> buffers[2];
    std::vector<std::uint8_t>& buffer = buffers[slot];
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    if (buffer.size() < bytes) buffer.resize(bytes);
    return {buffer.data(), height, width, static_cast<std::ptrdiff_t>(width) * 3};
}

struct Size {
    int width;
    int height;
    bool operator!=(const Size& o) const { return width != o.width || height != o.height; }
};

}  // namespace

OwnedImage composite(CompositeJob& job) {
    OwnedImage recorded = std::move(job.frame);
    if (job.source) {
        int width = 0;
        int height = 0;
        recorded.data.reset(job.source->read(job.index, width, height));
        recorded.width = width;
        recorded.height = height;
    }
    // The sizes after each step: the face data's, the recorded video's, the output's.
    const Size as_read{recorded.width, recorded.height};
    const Size at_face =
        job.face_data_w > 0 ? Size{job.face_data_w, job.face_data_h} : as_read;
    Size native = at_face;
    if (job.native_w > 0 && job.native_h > 0 &&
        (at_face.width < job.native_w || at_face.height < job.native_h))
        native = Size{job.native_w, job.native_h};
    Size shown = native;
    if (job.output_w > 0 && native.width != job.output_w) {
        const std::int64_t height = vx::scaled_height(job.output_w, native.width, native.height);
        if (job.output_w > INT_MAX || height > INT_MAX) throw std::overflow_error("output size too large");
        shown = Size{static_cast<int>(job.output_w), static_cast<int>(height)};
    }
    const bool upscale = native != at_face;
    const bool rescale = shown != native;

    // Each resize goes into the result when it is the last step, else into a scratch buffer.
    OwnedImage result;
    int slot = 0;
    auto target = [&](Size size, bool last) {
        if (!last) return scratch(slot++, size.width, size.height);
        result = allocate(size.width, size.height);
        return result.view();
    };
    imaging::MutableImageView work = recorded.view();
    if (at_face != as_read) {
        imaging::MutableImageView resized = target(at_face, !upscale && !rescale);
        imaging::resize_bgr(work, resized);
        work = resized;
    }
    if (job.mask_out.data) {
        imaging::jpeg_decode_bgr(job.mask_jpeg, job.mask_jpeg_size, job.mask_out);
        job.mask = job.mask_out;
        job.mask_decoded = true;
    }
    imaging::blend_face_region(work, job.x1, job.y1, job.face_w, job.face_h, job.lip, job.mask);
    if (upscale) {
        imaging::MutableImageView resized = target(native, !rescale);
        imaging::resize_bgr(work, resized);
        work = resized;
    }
    if (rescale) {
        imaging::MutableImageView resized = target(shown, true);
        imaging::resize_bgr(work, resized);
        work = resized;
    }
    if (!result.data) return recorded;  // blended where it was read
    return result;
}

}  // namespace framiq
