// velatrix.runtime
#include <pybind11/pybind11.h>

PYBIND11_MODULE(runtime, m) { m.doc() = "under construction"; }
