// velatrix.lib.generator: the lip-sync frame generator.
#include "common/args.hpp"
#include "common/module_setup.hpp"
#include "generator/bindings.hpp"

namespace py = pybind11;

namespace generator {
void document(pybind11::module_& m);
}

PYBIND11_MODULE(generator, m) {
    vx::install_translators();
    // The services this module uses, bound by name at import and looked up again
    // at every use.
    vx::import_globals(m, {
        {"velatrix.engine", {"CompressionType", "LoadingMode", "RUNTIME_VERSION"}},
        {"velatrix.engine.image_ops", {"resize_image"}},
        {"velatrix.engine.inference", {"AudioEncoder"}},
        {"velatrix.engine.knn", {"AudioFeatureIndex"}},
        {"velatrix.engine.framiq", {"LipFormat", "VideoData"}},
        {"loguru", {"logger"}},
    });
    generator::module_globals.bind(m);
    generator::remember_own_blend();
    generator::register_modes(m);
    generator::register_core(m);
    generator::register_facade(m);
    generator::document(m);  // last: every documented name exists by now
}
