// Velatrix construction: the keyword-only constructor, the warm-up, the idle timeout,
// the finaliser and the factory `create`.
#include "common/args.hpp"
#include "runtime/audio_calls.hpp"
#include "runtime/bind_construction.hpp"
#include "runtime/bind_queue.hpp"
#include "runtime/bindings.hpp"
#include "runtime/collaborator_attrs.hpp"
#include "runtime/model_lifecycle.hpp"
#include "runtime/velatrix_attrs.hpp"

#include <cmath>
#include <string>

namespace runtime {

using namespace pybind11::literals;

namespace {

// The caller's name in argument error messages from __init__.
constexpr const char* kWhere = "Velatrix";
// Fixed on purpose: the warm-up only has to run the audio path once.
constexpr std::int64_t kWarmupSamples = 16000;

// Exact str or None; a str subclass or a path object is refused.
py::object optional_text_arg(py::handle obj, const char* where, const char* name) {
    if (obj.is_none() || PyUnicode_CheckExact(obj.ptr()))
        return py::reinterpret_borrow<py::object>(obj);
    std::string message = std::string(where) + "() argument '" + name +
                          "' must be str or None, not " + Py_TYPE(obj.ptr())->tp_name;
    // Says why a str subclass fails, since its type name alone would look like a str.
    if (PyUnicode_Check(obj.ptr())) message += " (subclasses of built-in types are rejected)";
    throw py::type_error(message);
}

// The value of an environment variable for the start-up lines, or "not set".
py::str env_text(const char* name) {
    // Read from os.environ at the call, so it is the value at construction.
    py::object value = global("os").attr("environ").attr("get")(name);
    return value.is_none() ? py::str("not set") : str_of(value);
}

// Runs in a fixed order: the arguments are checked, then settings, the generator and the other
// attributes are written, then the warm-up, the queue and the batcher are built. set_model comes
// last, once every attribute it may read exists.
void init(py::object self, py::object input_buffer_size, py::object model_path,
          py::object num_threads, py::object batch_workers) {
    std::int64_t buffer_size = vx::arg_int(input_buffer_size, kWhere, "input_buffer_size");
    std::int64_t threads = vx::arg_int(num_threads, kWhere, "num_threads");
    std::int64_t workers = vx::arg_int(batch_workers, kWhere, "batch_workers");
    // Every argument is checked before any attribute is written, so a bad argument leaves self
    // untouched.
    optional_text_arg(model_path, kWhere, "model_path");

    self.attr(attrs::kNumThreads) = py::int_(threads);
    self.attr(attrs::kBatchWorkers) = py::int_(workers);

    log("debug", concat(py::str("Initializing Velatrix runtime with: model_path="),
                        str_of(model_path)));
    log("debug", concat(py::str("LOADING_MODE env var: "), env_text("LOADING_MODE")));
    log("debug", concat(py::str("PRELOAD_TO_MEMORY env var: "), env_text("PRELOAD_TO_MEMORY")));

    // A deep copy gives each runtime its own settings, so changing one runtime's settings never
    // reaches another.
    self.attr(attrs::kSettings) = global("copy").attr("deepcopy")(global("load_settings")());

    self.attr(attrs::kGenerator) = guarded("Failed to initialize VelatrixGenerator: ", [&] {
        py::object path = attrs::settings(self).attr("AUDIO_ENCODER_PATH");
        // A non-str encoder path is passed on as its str form.
        py::object text = PyUnicode_Check(path.ptr()) ? path : str_of(path);
        return global("VelatrixGenerator")("audio_encoder_path"_a = text);
    });

    set_video_graph(self, py::none());
    record_path(self, model_path);
    self.attr(attrs::kActionDebouncer) = global("_ActionDebouncer")();

    // Needs the settings, since mel_chunks reads them.
    guarded("Warmup failed: ", [&] { self.attr("_warmup")(); });

    py::object event = global("threading").attr("Event");
    self.attr(attrs::kMuted) = event();
    self.attr(attrs::kInterruptEvent) = event();
    py::object queue_type = global("ThreadSafeAsyncQueue")[global("VideoControl")];
    py::object buffer = queue_type("maxsize"_a = buffer_size);
    // The wake signal is attached before the buffer is stored.
    attach_wake_signal(buffer, self);
    self.attr(attrs::kInputBuffer) = buffer;
    py::object settings = attrs::settings(self);
    self.attr(attrs::kAudioBatcher) = make_batcher(settings);
    record_loaded(self, false);
    // Python true division: 16000 and 30 give the float 533.33...; bind_frames turns that float
    // back into the exact ratio.
    PyObject* per_frame = PyNumber_TrueDivide(setting::input_sample_rate(settings).ptr(),
                                              setting::fps(settings).ptr());
    if (!per_frame) throw py::error_already_set();
    self.attr(attrs::kSamplesPerFrame) = py::reinterpret_steal<py::object>(per_frame);
    // The default idle timeout is 1 ms.
    self.attr(attrs::kIdleTimeout) = py::float_(0.001);

    py::object path = attrs::model_path(self);
    // Only a non-empty str loads a model here; None or an empty string leaves the runtime without
    // one.
    if (vx::is_nonempty_text(path)) self.attr("set_model")(path);
}

void warmup(py::object self) {
    py::object np = global("np");
    // A fixed 16000 zero samples in float32 run the audio path once.
    py::object silence = np.attr("zeros")(kWarmupSamples, "dtype"_a = np.attr("float32"));
    mel_chunks(attrs::settings(self), silence);
}

void set_idle_timeout(py::object self, py::object idle_timeout) {
    double seconds = vx::arg_seconds(idle_timeout, "set_idle_timeout", "idle_timeout");
    self.attr(attrs::kIdleTimeout) = py::float_(seconds);
}

void finalise(py::object self) { self.attr("cleanup")(); }

py::object create(py::object cls, py::object model_path, py::object input_buffer_size) {
    optional_text_arg(model_path, "create", "model_path");
    std::int64_t buffer_size = vx::arg_int(input_buffer_size, "create", "input_buffer_size");

    // Built through cls, so a subclass gets its own type. Its __init__ already loads a non-empty
    // model_path.
    py::object instance = cls("input_buffer_size"_a = buffer_size, "model_path"_a = model_path);
    if (vx::is_nonempty_text(model_path)) {
        // A second set_model for the same path; the API text says it returns None when the model
        // is loaded already.
        instance.attr("set_model")(model_path);
    } else {
        log("warning", py::str("No model path provided to factory method"));
    }
    guarded("Initialization verification failed: ", [&] {
        // No model leaves the graph None, so create raises.
        if (attrs::video_graph(instance).is_none())
            throw py::value_error("Video graph not initialized");
    });
    return instance;
}

}  // namespace

void define_construction(py::handle cls) {
    def_init(cls, &init, py::kw_only(), py::arg("input_buffer_size") = 0,
             py::arg("model_path") = py::none(), py::arg("num_threads") = 0,
             py::arg("batch_workers") = 1);
    def_method(cls, "set_idle_timeout", &set_idle_timeout, py::arg("idle_timeout"));
}

void define_warmup(py::handle cls) { def_method(cls, "_warmup", &warmup); }

void define_lifecycle(py::handle cls) {
    def_method(cls, "__del__", &finalise);
    // The class comes in as an explicit first argument, so it is named before the keyword-only
    // marker.
    vx::def_classmethod(cls, "create", &create, py::arg("cls"), py::kw_only(), py::arg("model_path") = py::none(),
                        py::arg("input_buffer_size") = 0);
}

}  // namespace runtime
