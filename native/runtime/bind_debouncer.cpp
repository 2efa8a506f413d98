// _ActionDebouncer: keeps an action from restarting on the next frame when it is asked
// for again with the same target video. Its lock is the host's threading.Lock, not a
// C++ mutex: the debug line is written while it is held.
#include "common/host_lock.hpp"
#include "runtime/bind_debouncer.hpp"
#include "runtime/bindings.hpp"
#include "runtime/collaborator_attrs.hpp"

namespace runtime {

namespace {

// Its two slots.
constexpr const char kLock[] = "_lock";
constexpr const char kLastSignature[] = "_last_signature";

void init(py::object self) {
    self.attr(kLock) = global("threading").attr("Lock")();
    self.attr(kLastSignature) = py::none();
}

void prepare(py::object self, py::object control) {
    py::object action = message::action(control);
    if (!arg_truth(action)) return;
    py::object target = message::target_video(control);
    py::tuple signature = py::make_tuple(action, arg_truth(target) ? target : py::str(""));
    vx::HostLockHold held(self.attr(kLock));
    if (!arg_truth(message::force_action(control)) &&
        equals(signature, self.attr(kLastSignature))) {
        log("debug", concat(py::str("Suppressing repeated action: "), repr_of(signature)));
        control.attr(message::kAction) = py::none();
        return;
    }
    self.attr(kLastSignature) = signature;
}

void reset(py::object self) {
    vx::HostLockHold held(self.attr(kLock));
    self.attr(kLastSignature) = py::none();
}

}  // namespace

void register_debouncer(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = "Clears the action of a control message that repeats the last one let through.";
    ns["__slots__"] = py::make_tuple(kLock, kLastSignature);
    py::object cls = make_class(m, "_ActionDebouncer", py::tuple(), ns);
    def_init(cls, &init);
    def_method(cls, "prepare", &prepare, py::arg("control"));
    def_method(cls, "reset", &reset);
    m.attr("_ActionDebouncer") = cls;
}

}  // namespace runtime
