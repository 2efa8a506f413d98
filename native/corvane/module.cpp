// velatrix.corvane
#include <pybind11/pybind11.h>

PYBIND11_MODULE(corvane, m) { m.doc() = "under construction"; }
