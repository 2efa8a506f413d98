#include "runtime/interrupts.hpp"

#include "common/host_lock.hpp"
#include "common/queue_wait.hpp"
#include "runtime/bindings.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/velatrix_attrs.hpp"

namespace runtime {

// The new epoch, the drain and the batcher's reset happen under the batcher lock, so
// the frame loop never pushes audio of a message taken before this interrupt into the
// batcher after its reset (the push tests the message's stamp under the same lock).
void interrupt(py::object self) {
    LoopState& state = loop_state(self);
    {
        vx::HostLockHold hold(state.batcher_lock);
        InterruptStamps& stamps = interrupt_stamps(self);
        stamps.next_epoch();
        vx::drain_queue(attrs::input_buffer(self), [&](py::object dropped) { stamps.forget(dropped); });
        attrs::batcher(self).attr("reset")();
    }
    attrs::interrupt_event(self).attr("set")();
    state.signal.ring();
}

bool interrupt_pending(py::handle runtime) { return vx::is_set(attrs::interrupt_event(runtime)); }

bool consume_interrupt(py::handle runtime) {
    if (!interrupt_pending(runtime)) return false;
    attrs::interrupt_event(runtime).attr("clear")();
    return true;
}

bool interrupt_cuts(py::handle runtime, const MessageStamp& stamp) {
    return consume_interrupt(runtime) && stamp.epoch < interrupt_stamps(runtime).epoch();
}

bool stale_for_batcher(py::handle runtime, const MessageStamp& stamp) {
    return stamp.from_loop && stamp.epoch < interrupt_stamps(runtime).epoch();
}

}  // namespace runtime
