/*
 * Copies a strided byte array into dst in row-major order. It recurses over the outer dimension
 * and uses one memcpy for any block whose inner dimensions are contiguous.
 */
#include "framiq/frame_copy.hpp"

#include <cstring>

namespace framiq {

namespace {

// Returns the position in dst after the copied block.
std::uint8_t* copy_block(const std::uint8_t* src, const std::ptrdiff_t* shape,
                         const std::ptrdiff_t* strides, int ndim, std::uint8_t* dst) {
    if (ndim == 0) {
        *dst = *src;
        return dst + 1;
    }
    if (ndim == 1) {
        // A unit stride copies in one memcpy; any other stride, negative ones included, is stepped
        // byte by byte.
        if (strides[0] == 1) {
            std::memcpy(dst, src, static_cast<std::size_t>(shape[0]));
            return dst + shape[0];
        }
        for (std::ptrdiff_t i = 0; i < shape[0]; ++i) *dst++ = src[i * strides[0]];
        return dst;
    }
    // A block whose inner dimensions are contiguous goes in one memcpy.
    std::ptrdiff_t inner = 1;
    bool contiguous = true;
    // For shape (480, 640, 3, 1) and strides (1920, 3, 1, 1), inner grows 1, 3, 1920 with each
    // stride matching, so each of the 480 rows goes in one 1920-byte memcpy.
    for (int d = ndim - 1; d >= 1; --d) {
        if (strides[d] != inner) contiguous = false;
        inner *= shape[d];
    }
    for (std::ptrdiff_t i = 0; i < shape[0]; ++i) {
        const std::uint8_t* row = src + i * strides[0];
        if (contiguous) {
            std::memcpy(dst, row, static_cast<std::size_t>(inner));
            dst += inner;
        } else {
            dst = copy_block(row, shape + 1, strides + 1, ndim - 1, dst);
        }
    }
    return dst;
}

}  // namespace

void copy_to_contiguous(const std::uint8_t* src, const std::ptrdiff_t* shape,
                        const std::ptrdiff_t* strides, int ndim, std::uint8_t* dst) {
    // Any zero extent means there is nothing to copy, and src may not point at an element.
    for (int d = 0; d < ndim; ++d)
        if (shape[d] == 0) return;
    copy_block(src, shape, strides, ndim, dst);
}

}  // namespace framiq
