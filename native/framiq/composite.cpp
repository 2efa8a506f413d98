#include "framiq/composite.hpp"

#include "_imaging/image_ops.hpp"
#include "_imaging/jpeg.hpp"

#include <new>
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

// The face-data-size frame that is scaled up afterwards is never handed out: each thread
// keeps one buffer for it, so that its megabytes do not land on fresh pages every frame.
imaging::MutableImageView scratch(int width, int height) {
    thread_local std::vector<std::uint8_t> buffer;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    if (buffer.size() < bytes) buffer.resize(bytes);
    return {buffer.data(), height, width, static_cast<std::ptrdiff_t>(width) * 3};
}

bool smaller_than_native(const CompositeJob& job, int width, int height) {
    return job.native_w > 0 && job.native_h > 0 && (width < job.native_w || height < job.native_h);
}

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
    // At the face data's size: in place when it already has it, else resized into the
    // buffer the blend works in (a scratch buffer when the result is scaled up again).
    imaging::MutableImageView work = recorded.view();
    OwnedImage result;
    const bool resize = job.face_data_w > 0 &&
                        (recorded.width != job.face_data_w || recorded.height != job.face_data_h);
    if (resize) {
        if (smaller_than_native(job, job.face_data_w, job.face_data_h)) {
            work = scratch(job.face_data_w, job.face_data_h);
        } else {
            result = allocate(job.face_data_w, job.face_data_h);
            work = result.view();
        }
        imaging::resize_bgr(recorded.view(), work);
    } else {
        result = std::move(recorded);
    }

    if (job.mask_out.data) {
        imaging::jpeg_decode_bgr(job.mask_jpeg, job.mask_jpeg_size, job.mask_out);
        job.mask = job.mask_out;
        job.mask_decoded = true;
    }
    imaging::blend_face_region(work, job.x1, job.y1, job.face_w, job.face_h, job.lip, job.mask);

    if (smaller_than_native(job, work.width, work.height)) {
        OwnedImage native = allocate(job.native_w, job.native_h);
        imaging::resize_bgr(work, native.view());
        return native;
    }
    return result;
}

}  // namespace framiq
