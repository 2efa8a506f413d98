// The size of a frame image as the binding layers read it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

namespace vx {
namespace py = pybind11;

// Width (second dimension) and height (first dimension) of an image: read from the
// array itself for a NumPy array of two dimensions or more, else from its `shape`,
// whose entries go through int() as any integer argument does (TypeError otherwise).
std::pair<std::int64_t, std::int64_t> image_size(py::handle image);

}  // namespace vx
