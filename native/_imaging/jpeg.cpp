/*
 * Decodes and encodes JPEG through TurboJPEG's handle API. Each thread keeps one decompressor and
 * one compressor, so calls made without the GIL on different threads never share a handle.
 * jpeg_size must run before jpeg_decode_bgr: it validates the header and the size against the data
 * length so the caller can allocate the output. A call that fails drops that thread's handle, and
 * the next call creates a fresh one.
 */
#include "jpeg.hpp"

#include "common/image_budget.hpp"

#include <turbojpeg.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

namespace imaging {
namespace {

struct HandleDeleter {
    // Lets unique_ptr free TurboJPEG handles with tjDestroy.
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// 4:2:0 chroma subsampling. The same value goes to tjBufSize, so the bound matches what
// tjCompress2 writes.
constexpr int kSubsampling = TJSAMP_420;

// A failed call can leave a handle in a state that breaks the next call on it (a header
// error is remembered), so a handle that reported an error is replaced.
Handle& thread_decoder_slot() {
    thread_local Handle handle;
    return handle;
}

Handle& thread_encoder_slot() {
    thread_local Handle handle;
    return handle;
}

tjhandle thread_handle(Handle& slot, tjhandle (*init)(), const char* what) {
    // Handles are created on first use in each thread. If creation fails, the global error string
    // is read with a null handle.
    if (!slot) slot.reset(init());
    if (!slot) throw std::runtime_error(std::string(what) + tjGetErrorStr2(nullptr));
    return slot.get();
}

tjhandle thread_decoder() {
    return thread_handle(thread_decoder_slot(), &tjInitDecompress, "JPEG decoder: ");
}

tjhandle thread_encoder() {
    return thread_handle(thread_encoder_slot(), &tjInitCompress, "JPEG encoder: ");
}

unsigned long checked_length(std::size_t size) {
    // TurboJPEG takes buffer lengths as unsigned long, which may be narrower than std::size_t.
    if (size > ULONG_MAX) throw std::invalid_argument("invalid JPEG data: too large");
    return static_cast<unsigned long>(size);
}

[[noreturn]] void decode_failed(tjhandle handle) {
    // The message is copied before the reset, since the error string is read from the handle being
    // destroyed.
    std::string message = std::string("invalid JPEG data: ") + tjGetErrorStr2(handle);
    thread_decoder_slot().reset();
    throw std::invalid_argument(message);
}

}  // namespace

JpegSize jpeg_size(const std::uint8_t* data, std::size_t size) {
    tjhandle handle = thread_decoder();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, data, checked_length(size), &width, &height, &subsampling,
                            &colorspace) != 0)
        decode_failed(handle);
    // A header call that succeeds without positive sizes is treated as damaged data and also drops
    // the handle.
    if (width <= 0 || height <= 0) {
        thread_decoder_slot().reset();
        throw std::invalid_argument("invalid JPEG data: no complete image header");
    }
    // Sizes that vx::image_size_justified refuses for this many bytes are rejected before the
    // caller allocates anything.
    if (!vx::image_size_justified(width, height, 3, size))
        throw std::invalid_argument("invalid JPEG data: " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels from " +
                                    std::to_string(size) + " bytes");
    return JpegSize{width, height};
}

void jpeg_decode_bgr(const std::uint8_t* data, std::size_t size, MutableImageView dst) {
    tjhandle handle = thread_decoder();
    // TurboJPEG takes the row pitch as an int.
    if (dst.stride > INT_MAX) throw std::overflow_error("JPEG image row too long");
    // Stop on warnings: a truncated or damaged JPEG must fail, not decode to grey rows.
    if (tjDecompress2(handle, data, checked_length(size), dst.data, dst.width,
                      static_cast<int>(dst.stride), dst.height, TJPF_BGR,
                      TJFLAG_STOPONWARNING) != 0)
        decode_failed(handle);
}

std::size_t jpeg_encode_bound(int width, int height) {
    unsigned long bound = tjBufSize(width, height, kSubsampling);
    // tjBufSize returns (unsigned long)-1 when it cannot compute a bound.
    if (bound == static_cast<unsigned long>(-1)) throw std::overflow_error("image too large for JPEG");
    return bound;
}

std::size_t jpeg_encode_bgr(ImageView src, int quality, std::uint8_t* out, std::size_t capacity) {
    if (src.empty()) throw std::invalid_argument("cannot encode an empty image as JPEG");
    if (src.width > 65500 || src.height > 65500)
        throw std::invalid_argument("image too large for JPEG (65500 pixels at most per side)");
    // The stride is passed to TurboJPEG as an int pitch.
    if (src.stride > INT_MAX) throw std::overflow_error("image row too long for JPEG");
    tjhandle handle = thread_encoder();
    // With TJFLAG_NOREALLOC, TurboJPEG writes into `out` as given. `length` goes in as the
    // capacity and comes back as the bytes written.
    unsigned char* buffer = out;
    unsigned long length = static_cast<unsigned long>(capacity);
    if (tjCompress2(handle, src.data, src.width, static_cast<int>(src.stride), src.height, TJPF_BGR,
                    &buffer, &length, kSubsampling, quality, TJFLAG_NOREALLOC) != 0) {
        std::string message = std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle);
        thread_encoder_slot().reset();
        throw std::runtime_error(message);
    }
    return length;
}

}  // namespace imaging
