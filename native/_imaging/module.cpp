// velatrix.engine._imaging (placeholder until the module lands).
#include "common/args.hpp"

PYBIND11_MODULE(_imaging, m) {
    vx::install_translators();
    (void)m;
}
