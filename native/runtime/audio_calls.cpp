// What the runtime asks of the audio utilities: always at its own settings, never at
// what the environment says at the call, so two runtimes in one process may differ in
// rate, frame rate and look-ahead. The package's own batcher and mel chunks take all
// three; a stand-in put in their place gets the calls as they are named (the rate
// alone, the frame rate alone).
#include "common/own_parts.hpp"
#include "runtime/audio_calls.hpp"
#include "runtime/bindings.hpp"
#include "runtime/collaborator_attrs.hpp"

namespace runtime {

using namespace pybind11::literals;

namespace {

vx::OwnFunction own_batcher, own_mel_chunks;

// The frame rate and look-ahead, as the package's own utilities take them.
py::dict own_keywords(py::handle settings) {
    py::dict keywords("fps"_a = setting::fps(settings));
    py::object lookahead = attr_or_none(settings, "AUDIO_LOOKAHEAD_MS");
    if (!lookahead.is_none()) keywords["lookahead_ms"] = lookahead;
    return keywords;
}

}  // namespace

// The package's own, as the audio module recorded them where it defined them (not its
// attributes now: a host may have put a stand-in there before this module's import).
// A module of the host's in the audio module's place has no record: everything it
// holds is a stand-in.
void bind_own_audio(py::module_& m) {
    py::object defined = attr_or_none(m.attr("audio_utils"), "_DEFINED_HERE");
    if (!PyDict_Check(defined.ptr())) return;
    auto own = [&](const char* name) {
        PyObject* found = PyDict_GetItemString(defined.ptr(), name);
        return found ? vx::OwnFunction(found) : vx::OwnFunction();
    };
    own_batcher = own("AudioStreamBatcher");
    own_mel_chunks = own("get_mel_chunks");
}

py::object make_batcher(py::handle settings) {
    py::object batcher = global("audio_utils").attr("AudioStreamBatcher");
    py::object rate = setting::input_sample_rate(settings);
    if (!own_batcher.is(batcher)) return batcher("output_sample_rate"_a = rate);
    return batcher("output_sample_rate"_a = rate, **own_keywords(settings));
}

py::object mel_chunks(py::handle settings, py::handle samples) {
    py::object get_mel_chunks = global("audio_utils").attr("get_mel_chunks");
    if (!own_mel_chunks.is(get_mel_chunks)) return get_mel_chunks(samples, "fps"_a = setting::fps(settings));
    py::dict keywords = own_keywords(settings);
    // The warm-up runs before anything reads the rate: settings without one fail later.
    py::object rate = attr_or_none(settings, setting::kInputSampleRate);
    if (!rate.is_none()) keywords["sample_rate"] = rate;
    return get_mel_chunks(samples, **keywords);
}

}  // namespace runtime
