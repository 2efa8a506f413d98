// velatrix.engine.framiq (placeholder until the module lands).
#include "common/args.hpp"

PYBIND11_MODULE(framiq, m) {
    vx::install_translators();
    (void)m;
}
