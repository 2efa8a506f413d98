// Binding helper of the video readers: hands a decoded BGR image to NumPy without a
// copy (the array owns the malloc'd buffer through a capsule).
#pragma once

#include "quillon/ffmpeg_util.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdlib>

namespace quillon {

// A fresh, writable, C-contiguous height x width x 3 uint8 array. Needs the GIL.
inline pybind11::array to_array(BgrImage img) {
    namespace py = pybind11;
    py::capsule owner(img.data.get(), [](void* p) { std::free(p); });
    std::uint8_t* raw = img.data.release();  // now owned by the capsule
    const auto w = static_cast<py::ssize_t>(img.width);
    const auto h = static_cast<py::ssize_t>(img.height);
    return py::array(py::dtype::of<std::uint8_t>(), {h, w, py::ssize_t(3)},
                     {w * 3, py::ssize_t(3), py::ssize_t(1)}, raw, owner);
}

}  // namespace quillon
