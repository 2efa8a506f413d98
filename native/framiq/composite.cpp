/*
 * Performs the pixel stretches. read_recorded takes a frame from the native source and resizes it
 * when its size differs from the face data's. blend_and_scale decodes the mask JPEG when one is
 * set, blends the lip frame in place, scales to the native and then to the output size, and
 * releases an owned image. Intermediate resizes go into Scratch buffers borrowed from a
 * thread_local pool of at most two; only the last step allocates malloc'd pixels, which release
 * hands over without a copy.
 */
#include "framiq/composite.hpp"

#include "_imaging/image_ops.hpp"
#include "_imaging/jpeg.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace framiq {

namespace {

OwnedImage allocate(Size size) {
    OwnedImage image;
    const std::size_t bytes =
        static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 3;
    // An empty size still gets one byte, so a null pointer always means the allocation failed.
    image.data.reset(static_cast<std::uint8_t*>(std::malloc(bytes ? bytes : 1)));
    if (!image.data) throw std::bad_alloc();
    image.width = size.width;
    image.height = size.height;
    return image;
}

// Two buffers cover a blend's steps; a nested blend allocates its own.
constexpr std::size_t kPoolSize = 2;

std::vector<std::vector<std::uint8_t>>& pool() {
    // thread_local, so each thread has its own buffers and the pool needs no lock.
    thread_local std::vector<std::vector<std::uint8_t>> buffers;
    return buffers;
}

Size size_of(imaging::ImageView view) { return {view.width, view.height}; }

// `frame` resized to `size`: into pixels of its own when it is the last step, else into
// borrowed ones.
Frame resized(const Frame& frame, Size size, bool last) {
    Frame out;
    if (last) {
        out.owned = allocate(size);
        out.view = out.owned.view();
    } else {
        out.view = out.scratch.take(size);
    }
    imaging::resize_bgr(frame.view, out.view);
    return out;
}

}  // namespace

Scratch::Scratch(Scratch&& other) noexcept
    : buffer_(std::move(other.buffer_)), held_(std::exchange(other.held_, false)) {}

Scratch& Scratch::operator=(Scratch&& other) noexcept {
    if (this != &other) {
        give_back();
        buffer_ = std::move(other.buffer_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

Scratch::~Scratch() { give_back(); }

void Scratch::give_back() noexcept {
    if (!held_) return;
    held_ = false;
    auto& buffers = pool();
    // At most kPoolSize buffers are kept; any beyond that are freed with the holder.
    if (buffers.size() < kPoolSize) buffers.push_back(std::move(buffer_));
    // A moved-from vector is left in an unspecified state, so it is reset to empty.
    buffer_ = {};
}

imaging::MutableImageView Scratch::take(Size size) {
    // Only the first take borrows from the pool; later ones reuse the held buffer and grow it.
    if (!held_) {
        auto& buffers = pool();
        if (!buffers.empty()) {
            buffer_ = std::move(buffers.back());
            buffers.pop_back();
        }
        held_ = true;
    }
    const std::size_t bytes =
        static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 3;
    if (buffer_.size() < bytes) buffer_.resize(bytes);
    return {buffer_.data(), size.height, size.width, static_cast<std::ptrdiff_t>(size.width) * 3};
}

OwnedImage Frame::release() {
    // Owned pixels are handed over; borrowed ones are copied row by row, since the view's stride
    // is its own.
    if (owned.data && owned.data.get() == view.data) return std::move(owned);
    OwnedImage copy = allocate(size_of(view));
    for (int row = 0; row < view.height; ++row)
        std::memcpy(copy.data.get() + row * copy.view().stride, view.data + row * view.stride,
                    view.row_bytes());
    return copy;
}

Frame read_recorded(vx::NativeFrameSource& source, std::int64_t index, Size at_face, bool more_steps) {
    Frame frame;
    frame.owned.data.reset(source.read(index, frame.owned.width, frame.owned.height));
    frame.view = frame.owned.view();
    if (size_of(frame.view) == at_face) return frame;
    // This resize is the last step unless more follow. When it is, the pixels are owned; otherwise
    // they are borrowed from the pool.
    return resized(frame, at_face, !more_steps);
}

OwnedImage blend_and_scale(Frame frame, BlendJob& job) {
    if (job.mask_out.data) {
        imaging::jpeg_decode_bgr(job.mask_jpeg, job.mask_jpeg_size, job.mask_out);
        job.mask = job.mask_out;
        job.mask_decoded = true;
    }
    imaging::blend_face_region(frame.view, job.x1, job.y1, job.face_w, job.face_h, job.lip, job.mask);
    // The native resize is last only when no output size follows: native 1920 x 1080 then output
    // 640 x 360 goes into scratch first, then into owned pixels. The old frame's scratch is given
    // back only after the new one is taken, which is why the pool holds two buffers.
    if (!job.native.empty()) frame = resized(frame, job.native, job.output.empty());
    if (!job.output.empty()) frame = resized(frame, job.output, true);
    return frame.release();
}

}  // namespace framiq
