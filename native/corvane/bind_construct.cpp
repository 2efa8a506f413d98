// AsyncVelatrix construction and its factory `create`, which hands a Lumora container
// to the native runtime of that family (or refuses it) before anything is built.
#include "common/args.hpp"
#include "common/coro.hpp"
#include "corvane/bindings.hpp"

#include <memory>

namespace corvane {

using namespace pybind11::literals;
namespace coro = vx::coro;

namespace {

struct Sizes {
    std::int64_t input_buffer_size, output_buffer_size, num_threads, batch_workers;
};

// Integers first, in parameter order, then the path: the order of the boundary tests.
Sizes arg_sizes(const char* where, py::handle input_buffer_size, py::handle output_buffer_size,
                py::handle num_threads, py::handle batch_workers, py::handle model_path) {
    Sizes s{vx::arg_int(input_buffer_size, where, "input_buffer_size"),
            vx::arg_int(output_buffer_size, where, "output_buffer_size"),
            vx::arg_int(num_threads, where, "num_threads"),
            vx::arg_int(batch_workers, where, "batch_workers")};
    vx::arg_opt_str(model_path, where, "model_path");
    return s;
}

void init(py::object self, py::object model_path, py::object input_buffer_size,
          py::object output_buffer_size, py::object load_model, py::object num_threads,
          py::object batch_workers) {
    Sizes s = arg_sizes("AsyncVelatrix", input_buffer_size, output_buffer_size, num_threads,
                        batch_workers, model_path);
    bool load = vx::arg_truth(load_model);

    py::object base = global("Velatrix");
    base.attr("__init__")(self, "model_path"_a = py::none(),
                          "input_buffer_size"_a = s.input_buffer_size,
                          "num_threads"_a = s.num_threads, "batch_workers"_a = s.batch_workers);
    record_model_path(self, model_path);
    init_run(self, s.output_buffer_size);
    if (load) base.attr("set_model")(self, model_path);
}

// The awaitable of the native runtime for a Lumora container, or the refusal. The
// container was seen to be a Lumora model once: it is refused on that sight, never
// peeked at again, so a file changed in between cannot slip past the tests below.
py::object dispatch_lumora(py::object model_path) {
    py::object host_runtime, supported_platform, daemon_binary;
    try {
        host_runtime = vx::import_name("velatrix.lumora_host", "LumoraHostRuntime");
        supported_platform = vx::import_name("velatrix.lumora_host", "is_supported_platform");
        daemon_binary = vx::import_name("velatrix.lumora_host._binary", "find_daemon_binary");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object cause = e.value();
        py::object refusal = global("LumoraModelNotSupported")(
            concat("Lumora model dispatch is unavailable: ", str_of(cause)));
        PyException_SetCause(refusal.ptr(), cause.inc_ref().ptr());
        PyException_SetContext(refusal.ptr(), cause.inc_ref().ptr());
        coro::raise(refusal);
    }
    if (!vx::arg_truth(supported_platform())) refuse_lumora_model(model_path);
    if (daemon_binary().is_none()) refuse_lumora_model(model_path);
    return host_runtime.attr("create")("model_path"_a = model_path);
}

py::object create(py::object cls, py::object model_path, py::object input_buffer_size,
                  py::object output_buffer_size, py::object num_threads, py::object batch_workers) {
    Sizes s = arg_sizes("create", input_buffer_size, output_buffer_size, num_threads,
                        batch_workers, model_path);
    enum class Step { begin, lumora, loading };
    auto step = std::make_shared<Step>(Step::begin);
    // refs: the class, the path, then the instance once built.
    return coro::coroutine(
        [s, step](const coro::Resume& r, coro::Refs& refs) -> coro::Outcome {
            py::object cls = refs[0], model_path = refs[1];
            switch (*step) {
                case Step::begin:
                    // The Lumora decision comes first: no in-process runtime is built for
                    // a model that it will not serve.
                    if (vx::is_nonempty_text(model_path) && is_lumora(peek_model_type(model_path))) {
                        *step = Step::lumora;
                        return coro::Await{dispatch_lumora(model_path)};
                    }
                    refs[2] = cls("model_path"_a = py::none(),
                                  "input_buffer_size"_a = s.input_buffer_size,
                                  "output_buffer_size"_a = s.output_buffer_size,
                                  "num_threads"_a = s.num_threads,
                                  "batch_workers"_a = s.batch_workers);
                    if (!vx::is_nonempty_text(model_path)) return coro::Return{refs[2]};
                    record_model_path(refs[2], model_path);
                    *step = Step::loading;
                    return coro::Await{refs[2].attr("set_model")(model_path)};
                case Step::lumora:
                    if (r.failed()) r.rethrow();
                    return coro::Return{r.value};
                case Step::loading:
                    if (r.failed()) r.rethrow();
                    return coro::Return{refs[2]};
            }
            throw std::logic_error("create: unknown step");
        },
        "AsyncVelatrix.create", {cls, model_path, py::none()});
}

}  // namespace

void define_construction(py::handle cls) {
    def_init(cls, &init, py::kw_only(), py::arg("model_path") = py::none(),
             py::arg("input_buffer_size") = 0, py::arg("output_buffer_size") = 6,
             py::arg("load_model") = false, py::arg("num_threads") = 0, py::arg("batch_workers") = 1);
    vx::def_classmethod(cls, "create", &create, py::is_method(cls), py::kw_only(), py::arg("model_path") = py::none(),
                        py::arg("input_buffer_size") = 0, py::arg("output_buffer_size") = 6,
                        py::arg("num_threads") = 0, py::arg("batch_workers") = 1);
}

}  // namespace corvane
