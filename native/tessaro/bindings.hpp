// Binding layer of tessaro: registration functions, and the blob reader's calls that
// the patch reader uses directly when it holds a plain BlobReader.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tessaro {

void register_blob_reader(pybind11::module_& m);
void register_patch_reader(pybind11::module_& m);

// get(index) of a BlobReader object: its decoded image (the memoised one when
// preloaded). Any other object is asked through its own `get` method.
pybind11::object reader_get(pybind11::handle reader, std::int64_t index);
// close() of a BlobReader object, or of any object through its `close` method.
void reader_close(pybind11::handle reader);

}  // namespace tessaro
