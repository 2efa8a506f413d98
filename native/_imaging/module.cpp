// velatrix.engine._imaging: the pixel work behind velatrix.engine.compression and
// velatrix.engine.image_ops.
#include "bindings.hpp"
#include "common/args.hpp"

PYBIND11_MODULE(_imaging, m) {
    vx::install_translators();
    imaging::register_codecs(m);
    imaging::register_image_ops(m);
}
