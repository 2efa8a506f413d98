// Copy of a strided image into a new contiguous buffer, for frames that come
// read-only and must be blended into. Pure C++, safe to run without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace framiq {

// Copies an ndim-dimensional array of bytes, given by its first element, shape and
// byte strides (which may be negative), into dst in row-major order.
void copy_to_contiguous(const std::uint8_t* src, const std::ptrdiff_t* shape,
                        const std::ptrdiff_t* strides, int ndim, std::uint8_t* dst);

}  // namespace framiq
