// Registration functions of quillon's binding files, one per concern.
#pragma once

#include <pybind11/pybind11.h>

namespace quillon {
void register_scramble(pybind11::module_& m);
void register_container(pybind11::module_& m);
void register_mp4_reader(pybind11::module_& m);
void register_video_reader(pybind11::module_& m);
void register_mask_bbox(pybind11::module_& m);
}  // namespace quillon
