// Which messages an interrupt cuts. interrupt() starts a new epoch before it drains the
// input buffer; a message is stamped with the epoch when it is pushed (or, when it
// reached the buffer another way, when the frame loop takes it), and the interrupt
// flag cuts only messages stamped before the latest epoch. A message pushed right
// after interrupt() is thus never cut, even when the loop was already waiting for it.
//
// The table holds its messages weakly: a stamp ends with its message, so a message
// that is never run (or whose loop ended between its take and process()) keeps nothing
// alive, not even a runtime it refers to. A message that cannot be referred to weakly
// is not stamped, and is cut as one handed to process() directly.
// Used with the GIL held only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace runtime {
namespace py = pybind11;

class InterruptStamps {
public:
    InterruptStamps() : held_(std::make_shared<Held>()) {
        std::weak_ptr<Held> held = held_;
        // A message died with its stamp held: the stamp goes, before its address can
        // be taken by another object.
        held_->on_death = py::cpp_function([held](py::handle weak) {
            if (auto h = held.lock()) h->erase_weak(weak.ptr());
        });
    }

    std::uint64_t epoch() const { return epoch_; }
    // Called by interrupt() first: messages stamped from now on come after it.
    void next_epoch() { ++epoch_; }

    // At push: the message belongs to the current epoch.
    void stamp(py::handle control) {
        auto found = held_->stamps.find(control.ptr());
        if (found != held_->stamps.end()) {
            found->second.epoch = epoch_;
            return;
        }
        if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(control.ptr()))) return;
        PyObject* weak = PyWeakref_NewRef(control.ptr(), held_->on_death.ptr());
        if (!weak) throw py::error_already_set();
        held_->by_weak[weak] = control.ptr();
        held_->stamps[control.ptr()] = {py::reinterpret_steal<py::object>(weak), epoch_};
    }
    // At the loop's take: keeps a push stamp, else stamps the message now.
    void claim(py::handle control) {
        if (held_->stamps.find(control.ptr()) == held_->stamps.end()) stamp(control);
    }
    // A message drained or dropped unprocessed.
    void forget(py::handle control) { take(control); }
    // The message's stamp, forgotten from here on; 0 when it was never stamped, so a
    // message handed to process() directly counts as one from before any interrupt.
    std::uint64_t take(py::handle control) {
        auto found = held_->stamps.find(control.ptr());
        if (found == held_->stamps.end()) return 0;
        std::uint64_t stamp = found->second.epoch;
        held_->erase(found);
        return stamp;
    }

private:
    struct Entry {
        py::object weak;
        std::uint64_t epoch;
    };
    using Stamps = std::unordered_map<PyObject*, Entry>;
    struct Held {
        Stamps stamps;                                 // by the message's address
        std::unordered_map<PyObject*, PyObject*> by_weak;  // weak reference -> message address
        py::object on_death;

        void erase(Stamps::iterator at) {
            by_weak.erase(at->second.weak.ptr());
            // Dropped after the erase: nothing runs while the table is half changed.
            py::object weak = std::move(at->second.weak);
            stamps.erase(at);
        }
        void erase_weak(PyObject* weak) {
            auto found = by_weak.find(weak);
            if (found == by_weak.end()) return;
            auto at = stamps.find(found->second);
            if (at != stamps.end() && at->second.weak.ptr() == weak) erase(at);
            else by_weak.erase(found);
        }
    };

    std::uint64_t epoch_ = 0;
    std::shared_ptr<Held> held_;
};

// The runtime's stamps, part of its loop state (loop_state.hpp).
InterruptStamps& interrupt_stamps(py::handle runtime);

}  // namespace runtime
