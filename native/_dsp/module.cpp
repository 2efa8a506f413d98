// velatrix.engine._dsp: the numeric work behind velatrix.audio's mel chunks and
// velatrix.engine.knn's search. It runs on every frame from several streams' threads
// at once: a spectrogram releases the GIL once for all of its work, and the search,
// a matter of microseconds, keeps it.
#include "bindings.hpp"

#include "common/args.hpp"

PYBIND11_MODULE(_dsp, m) {
    vx::install_translators();
    dsp::register_mel(m);
    dsp::register_nearest(m);
    dsp::register_samples(m);
}
