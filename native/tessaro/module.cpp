// velatrix.engine.tessaro: blob archive reader and patch reader.
#include "common/args.hpp"
#include "tessaro/bindings.hpp"

namespace tessaro {
void document(pybind11::module_& m);
}

PYBIND11_MODULE(tessaro, m) {
    vx::install_translators();
    tessaro::register_blob_reader(m);  // first: imports the key and the JPEG decoder
    tessaro::register_patch_reader(m);
    tessaro::document(m);  // last: every documented name exists by now
}
