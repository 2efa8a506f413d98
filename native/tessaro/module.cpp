// velatrix.engine.tessaro (placeholder until the module lands).
#include "common/args.hpp"

PYBIND11_MODULE(tessaro, m) {
    vx::install_translators();
    (void)m;
}
