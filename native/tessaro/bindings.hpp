// Binding layer of tessaro: registration functions, and the blob reader's calls that
// the patch reader uses directly when it holds a plain BlobReader.
#pragma once

#include "tessaro/blob_archive.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>

namespace tessaro {

void register_blob_reader(pybind11::module_& m);
void register_patch_reader(pybind11::module_& m);

// get(index) of a BlobReader object: its decoded image (the memoised one when
// preloaded). Any other object is asked through its own `get` method.
pybind11::object reader_get(pybind11::handle reader, std::int64_t index);
// The archive of a BlobReader that decodes through OpenCV and keeps no memo (a strong
// reference, so a read may run without the GIL), or null for any other reader. A closed
// BlobReader raises its error.
std::shared_ptr<BlobArchive> plain_archive(pybind11::handle reader);
// A decoded image as a NumPy array that owns its pixels.
pybind11::array image_to_array(cv::Mat&& image);
// close() of a BlobReader object, or of any object through its `close` method.
void reader_close(pybind11::handle reader);

}  // namespace tessaro
