// velatrix.engine.tessaro: blob archive reader and patch reader.
#include "common/args.hpp"
#include "tessaro/bindings.hpp"

PYBIND11_MODULE(tessaro, m) {
    vx::install_translators();
    tessaro::register_blob_reader(m);  // first: imports the key and the JPEG decoder
    tessaro::register_patch_reader(m);
}
