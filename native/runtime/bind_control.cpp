// How the host steers a running avatar from its own threads: input, interruption,
// muting and the output frame size.
#include "common/args.hpp"
#include "common/host_lock.hpp"
#include "common/on_failure.hpp"
#include "runtime/bind_control.hpp"
#include "runtime/bind_queue.hpp"
#include "runtime/bindings.hpp"
#include "runtime/collaborator_attrs.hpp"
#include "runtime/control_checks.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/velatrix_attrs.hpp"

namespace runtime {

using namespace pybind11::literals;

namespace {

// The blocking put.
void put(py::handle self, py::object control) {
    // Stamped before the put, so an interrupt that comes while the put waits for room still counts
    // for this message.
    put_begins(self, control);
    vx::on_failure([&] { attrs::input_buffer(self).attr("put")(control); },
                   [&] {
                       put_ends(self, control, false);
                       // A failed put forgets the stamp and rethrows; only a successful one rings
                       // the loop.
                       throw;
                   });
    put_ends(self, control, true);
}

// Refused here, on the caller's thread: anything else would end the stream for every
// consumer when the frame loop reached it.
void push(py::object self, py::object control) {
    // Checked on the caller's thread, before any stamp is made.
    check_control(control, "push");
    put(self, std::move(control));
}

void push_audio(py::object self, py::object data, py::object sample_rate, py::object last_chunk) {
    py::int_ rate = vx::arg_pyint(sample_rate, "push_audio", "sample_rate");
    vx::arg_bytes(data, "push_audio", "data");
    bool last = arg_truth(last_chunk);
    // Gets the original sample_rate object as well as the converted int.
    check_rate(sample_rate, rate, kPushAudioRate);
    put(self, global("VideoControl").attr("from_audio")(data, rate, last));
}

void flush(py::object self) { put(self, global("VideoControl")("end_of_speech"_a = true)); }

void set_muted(py::object self, py::object mute) {
    // Rings the loop after the event changes, so a loop that is waiting for input notices the
    // change.
    attrs::muted(self).attr(arg_truth(mute) ? "set" : "clear")();
    loop_state(self).signal.ring();
}

py::object get_first_frame(py::object self) {
    try {
        py::object graph = attrs::video_graph(self);
        if (!arg_truth(graph)) {
            log("error", py::str("Model is not set. Call set_model() first."));
            return py::none();
        }
        return graph.attr("get_first_frame")(setting::output_width(attrs::settings(self)));
    } catch (py::error_already_set& e) {
        // Only Exception subclasses become None; anything else, such as KeyboardInterrupt,
        // propagates.
        if (!e.matches(PyExc_Exception)) throw;
        log("error", concat(py::str("Failed to get the first frame: "), str_of(e.value())));
        return py::none();
    }
}

py::tuple get_frame_size(py::object self) {
    // Looked up as an attribute, so an override of get_first_frame is used.
    py::object frame = self.attr("get_first_frame")();
    if (frame.is_none()) {
        log("error", py::str("Failed to get the first frame"));
        throw py::value_error("Failed to get the first frame");
    }
    py::object shape = frame.attr("shape");
    // An image's shape lists rows first: (720, 1280, 3) gives (1280, 720).
    return py::make_tuple(shape[py::int_(1)], shape[py::int_(0)]);
}

}  // namespace

void put_begins(py::handle runtime, py::handle control) { interrupt_stamps(runtime).stamp(control); }

void put_ends(py::handle runtime, py::handle control, bool put) {
    // A successful put rings the frame loop; a failed one forgets the message's stamp.
    if (put)
        after_input_put(runtime);
    else
        interrupt_stamps(runtime).forget(control);
}

void define_control(py::handle cls) {
    def_method(cls, "get_first_frame", &get_first_frame);
    def_method(cls, "get_frame_size", &get_frame_size);
    def_method(cls, "interrupt", &interrupt);
    def_method(cls, "set_muted", &set_muted, py::arg("mute"));
    def_method(cls, "push_audio", &push_audio, py::arg("data"), py::arg("sample_rate"),
               py::arg("last_chunk") = true);
    def_method(cls, "flush", &flush);
    def_method(cls, "push", &push, py::arg("control"));
}

}  // namespace runtime
