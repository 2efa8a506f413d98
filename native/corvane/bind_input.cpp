// Coroutine input: model and data loading on the event loop's default executor, and
// the awaitable puts of control messages into the input buffer, each of which lets the
// loop run its other tasks once.
#include "common/args.hpp"
#include "corvane/async_velatrix_attrs.hpp"
#include "corvane/bindings.hpp"

namespace corvane {

using namespace pybind11::literals;
namespace coro = vx::coro;

namespace {

// The loop whose default executor runs the loads: the one start bound, else the running one.
py::object loading_loop(py::handle self) {
    py::object loop = attrs::loop(self);
    if (!loop.is_none()) return loop;
    return global("asyncio").attr("get_running_loop")();
}

// Logs an ordinary failure with its step's prefix, then raises it unchanged.
[[noreturn]] void fail_logged(const coro::Resume& r, const char* prefix) {
    if (is_ordinary(r.error)) log("error", concat(prefix, str_of(r.error)));
    r.rethrow();
}

py::object set_model(py::object self, py::object model_path) {
    vx::arg_opt_str(model_path, "set_model", "model_path");
    return two_steps(
        "AsyncVelatrix.set_model", {self, model_path},
        [](coro::Refs& refs) -> coro::Outcome {
            py::object self = refs[0], model_path = refs[1];
            py::object path = vx::is_nonempty_text(model_path) ? model_path : attrs::model_path(self);
            if (!vx::is_nonempty_text(path)) {
                log("error", "No model path provided for set_model");
                throw py::value_error(
                    "Model path must be provided either during initialization or when calling set_model");
            }
            // The base operation compares the path with the one it recorded, and skips
            // a model that is loaded already.
            py::object base_set_model = global("Velatrix").attr("set_model");
            return coro::Await{
                loading_loop(self).attr("run_in_executor")(py::none(), base_set_model, self, path)};
        },
        [](const coro::Resume& r, coro::Refs& refs) -> coro::Outcome {
            if (r.failed()) fail_logged(r, "Error in parent set_model: ");
            retire_ended_run(refs[0]);
            return coro::Return{refs[0]};
        });
}

py::object load_data_async(py::object self) {
    return two_steps(
        "AsyncVelatrix.load_data_async", {self},
        [](coro::Refs& refs) -> coro::Outcome {
            py::object self = refs[0];
            if (vx::arg_truth(attrs::video_loaded(self))) return coro::Return{py::none()};
            py::object base_load_data = global("Velatrix").attr("load_data");
            // Without a model the base fails at once, with its own log line and error.
            if (attrs::video_graph(self).is_none()) {
                base_load_data(self);
                return coro::Return{py::none()};
            }
            return coro::Await{
                loading_loop(self).attr("run_in_executor")(py::none(), base_load_data, self)};
        },
        [](const coro::Resume& r, coro::Refs& refs) -> coro::Outcome {
            try {
                if (r.failed()) r.rethrow();
                record_data_loaded(refs[0]);
            } catch (py::error_already_set& e) {
                fail_logged(coro::Resume{py::none(), e.value()}, "Error in load_data: ");
            }
            return coro::Return{py::none()};
        });
}

// A coroutine that puts the message made by `make` with the input buffer's awaitable
// put, between the runtime's two halves of a put (put_begins). refs[0] is the runtime;
// `make` may read the others. It first gives the event loop one turn, as
// asyncio.sleep(0) does: a put into a buffer with room completes at once, and a host
// that pushes in a loop would otherwise never let its other tasks (its frame consumer
// among them) run. A cancellation in that turn puts nothing.
py::object put_message(coro::Refs refs, const char* qualname, std::function<py::object(coro::Refs&)> make) {
    auto step = std::make_shared<int>(0);
    const std::size_t message = refs.size();  // the slot of the message once made
    refs.push_back(py::none());
    return coro::coroutine(
        [step, message, make = std::move(make)](const coro::Resume& r, coro::Refs& refs) -> coro::Outcome {
            switch ((*step)++) {
                case 0:
                    return coro::Await{global("asyncio").attr("sleep")(0)};
                case 1:
                    if (r.failed()) r.rethrow();
                    refs[message] = make(refs);
                    put_begins(refs[0], refs[message]);
                    return coro::Await{attrs::input_buffer(refs[0]).attr("aput")(refs[message])};
                default:
                    put_ends(refs[0], refs[message], !r.failed());
                    if (r.failed()) r.rethrow();
                    return coro::Return{py::none()};
            }
        },
        qualname, std::move(refs));
}

py::object push(py::object self, py::object control) {
    check_control(control);
    return put_message({self, control}, "AsyncVelatrix.push", [](coro::Refs& refs) { return refs[1]; });
}

py::object push_audio(py::object self, py::object data, py::object sample_rate, py::object last_chunk) {
    // The rate is converted first and the text test comes after the bytes test.
    py::object rate;
    bool rate_is_number = true;
    try {
        rate = vx::arg_pyint(sample_rate, "push_audio", "sample_rate");
    } catch (py::type_error&) {
        rate_is_number = false;
    }
    bool last = vx::arg_truth(last_chunk);
    vx::arg_bytes(data, "push_audio", "data");
    if (!rate_is_number) vx::type_error("push_audio", "sample_rate", "int", sample_rate);
    checked_sample_rate(sample_rate);
    return put_message({self, data, rate}, "AsyncVelatrix.push_audio", [last](coro::Refs& refs) {
        return global("VideoControl").attr("from_audio")(refs[1], refs[2], last);
    });
}

py::object flush(py::object self) {
    return put_message({self}, "AsyncVelatrix.flush", [](coro::Refs&) {
        return global("VideoControl")("end_of_speech"_a = true);
    });
}

}  // namespace

void define_input(py::handle cls) {
    def_method(cls, "set_model", &set_model, py::arg("model_path") = py::none());
    def_method(cls, "push_audio", &push_audio, py::arg("data"), py::arg("sample_rate"),
               py::arg("last_chunk") = true);
    def_method(cls, "push", &push, py::arg("control"));
    def_method(cls, "flush", &flush);
}

void define_data_loading(py::handle cls) { def_method(cls, "load_data_async", &load_data_async); }

}  // namespace corvane
