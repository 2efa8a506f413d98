// velatrix.engine.quillon: container, scrambled files, video readers, mask union box.
#include "common/args.hpp"
#include "quillon/bindings.hpp"

namespace quillon {
void document(pybind11::module_& m);
}

PYBIND11_MODULE(quillon, m) {
    vx::install_translators();
    quillon::register_scramble(m);  // first: defines ENCRYPT_KEY, which the rest use
    quillon::register_container(m);
    quillon::register_mp4_reader(m);
    quillon::register_video_reader(m);
    quillon::register_mask_bbox(m);
    quillon::document(m);  // last: every documented name exists by now
}
