// velatrix.lib.generator
#include <pybind11/pybind11.h>

PYBIND11_MODULE(generator, m) { m.doc() = "under construction"; }
