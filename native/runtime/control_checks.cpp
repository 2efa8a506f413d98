#include "runtime/control_checks.hpp"

#include "common/args.hpp"
#include "runtime/bindings.hpp"
#include "runtime/collaborator_attrs.hpp"

#include <string>

namespace runtime {

const char* const kPushAudioRate = "push_audio() argument 'sample_rate'";

namespace {

constexpr long kMinRate = 1000;
constexpr long kMaxRate = 768000;

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string text(py::handle obj) { return std::string(py::str(obj)); }

// The samples of a control's audio, as the batcher reads them.
void check_samples(py::handle data, const std::string& what) {
    PyObject* d = data.ptr();
    if (PyBytes_Check(d) || PyByteArray_Check(d) || PyMemoryView_Check(d)) {
        PyObject* view = PyMemoryView_FromObject(d);
        if (!view) throw py::error_already_set();
        Py_ssize_t size = PyMemoryView_GET_BUFFER(view)->len;
        Py_DECREF(view);
        if (size % 2)
            throw py::value_error(what + " must hold whole 16-bit samples, got " +
                                  std::to_string(size) + " bytes");
        return;
    }
    py::object np = global("np");
    py::object samples = np.attr("asarray")(data);
    py::object dtype = samples.attr("dtype");
    if (!dtype.equal(np.attr("dtype")("int16")))
        throw py::type_error(what + " samples must be int16, not " + text(dtype));
    // A stereo array would be read as twice as many mono samples.
    if (py::int_(samples.attr("ndim")).cast<long>() != 1)
        throw py::value_error(what + " samples must be mono, one dimension, not shape " +
                              text(samples.attr("shape")));
}

// The frame loop and the batcher take the control's flags (and its audio's last_chunk)
// by their truth values; one that has none (an array of several values, an object whose
// __bool__ raises) would end the stream there.
void check_truth(py::handle value, const std::string& what) {
    if (PyObject_IsTrue(value.ptr()) >= 0) return;
    py::raise_from(PyExc_TypeError,
                   (what + " must have a truth value, not " + type_name(value)).c_str());
    throw py::error_already_set();
}

}  // namespace

void check_rate(py::handle given, const py::int_& rate, const std::string& subject) {
    // Compared as the interpreter's integers: a rate of any size is refused, not overflowed.
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(rate.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    bool in_range = !PyBool_Check(given.ptr()) && overflow == 0 && value >= kMinRate &&
                    value <= kMaxRate;
    if (!in_range)
        throw py::value_error(subject + " must be a rate from 1000 to 768000 Hz, not " +
                              std::string(py::repr(given)));
}

void check_control(py::handle control, const char* where) {
    if (!vx::is_instance(control, global("VideoControl"))) vx::type_error(where, "control", "VideoControl", control);

    const std::string subject = std::string(where) + "() control";
    for (const char* flag : {message::kEndOfSpeech, message::kIsIdle, message::kForceAction})
        check_truth(control.attr(flag), subject + " " + flag);

    py::object audio = message::audio(control);
    if (audio.is_none()) return;
    const std::string what = subject + " audio";
    if (!vx::is_instance(audio, global("AudioChunk"))) throw py::type_error(what + " must be an AudioChunk or None, not " + type_name(audio));
    check_samples(chunk::data(audio), what);
    check_truth(chunk::last_chunk(audio), what + " last_chunk");

    // The batcher takes the rate as an integer, as __index__ gives it: a float is refused.
    py::object given = chunk::sample_rate(audio);
    if (!PyIndex_Check(given.ptr()))
        throw py::type_error(what + " sample_rate must be int, not " + type_name(given));
    PyObject* rate = PyNumber_Index(given.ptr());
    if (!rate) throw py::error_already_set();
    check_rate(given, py::reinterpret_steal<py::int_>(rate), what + " sample_rate");
}

py::int_ checked_push_rate(py::handle sample_rate) {
    py::int_ rate = vx::arg_pyint(sample_rate, "push_audio", "sample_rate");
    check_rate(sample_rate, rate, kPushAudioRate);
    return rate;
}

}  // namespace runtime
