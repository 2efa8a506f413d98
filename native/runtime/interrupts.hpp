// Interrupts, in one place: the operation, whether it cuts a message, and the frame
// loop's consumption of it for the turn.
//
// Which messages an interrupt cuts. interrupt() starts a new epoch before it drains the
// input buffer; a message is stamped with the epoch when it is pushed (or, when it
// reached the buffer another way, when the frame loop takes it), and the interrupt
// flag cuts only messages stamped before the latest epoch. A message pushed right
// after interrupt() is thus never cut, even when the loop was already waiting for it.
// The frame loop's take marks the stamp as its own: process() of such a message lets
// none of its audio into the batcher once an interrupt came after its stamp, since the
// interrupt's reset has already dropped what the batcher held.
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

// A message's stamp as process() reads it: the epoch it belongs to (0 when it was never
// stamped: one handed to process() directly counts as from before any interrupt), and
// whether the runtime's own frame loop took it.
struct MessageStamp {
    std::uint64_t epoch = 0;
    bool from_loop = false;
};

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
    void stamp(py::handle control) { entry(control).epoch = epoch_; }
    // At the loop's take: keeps a push stamp (else stamps the message now), and marks it
    // as the loop's.
    void claim(py::handle control) {
        bool known = held_->stamps.count(control.ptr()) != 0;
        Entry& claimed = entry(control);
        if (!known) claimed.epoch = epoch_;
        claimed.from_loop = true;
    }
    // A message drained or dropped unprocessed.
    void forget(py::handle control) { take(control); }
    // The message's stamp, forgotten from here on.
    MessageStamp take(py::handle control) {
        auto found = held_->stamps.find(control.ptr());
        if (found == held_->stamps.end()) return {};
        MessageStamp stamp{found->second.epoch, found->second.from_loop};
        held_->erase(found);
        return stamp;
    }

private:
    struct Entry {
        py::object weak;
        std::uint64_t epoch = 0;
        bool from_loop = false;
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

    // The message's entry, made when it has none; a message that cannot be referred to
    // weakly gets a scratch entry that the table does not keep.
    Entry& entry(py::handle control) {
        auto found = held_->stamps.find(control.ptr());
        if (found != held_->stamps.end()) return found->second;
        if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(control.ptr()))) {
            scratch_ = Entry{};
            return scratch_;
        }
        PyObject* weak = PyWeakref_NewRef(control.ptr(), held_->on_death.ptr());
        if (!weak) throw py::error_already_set();
        held_->by_weak[weak] = control.ptr();
        Entry& made = held_->stamps[control.ptr()];
        made.weak = py::reinterpret_steal<py::object>(weak);
        return made;
    }

    std::uint64_t epoch_ = 0;
    std::shared_ptr<Held> held_;
    Entry scratch_;
};

// The runtime's stamps, part of its loop state (loop_state.hpp).
InterruptStamps& interrupt_stamps(py::handle runtime);

// Velatrix.interrupt(): a new epoch, the input buffer drained and the batcher reset,
// then the flag set and the frame loop woken.
void interrupt(py::object runtime);
// Whether an interrupt is set and not yet consumed.
bool interrupt_pending(py::handle runtime);
// The frame loop's test once per turn: true when an interrupt came since the last one;
// the flag is consumed.
bool consume_interrupt(py::handle runtime);
// process()'s test before a frame: true when the interrupt cuts this message. A set
// flag is consumed either way: a message stamped after the interrupt clears it unused.
bool interrupt_cuts(py::handle runtime, const MessageStamp& stamp);
// Whether the message's audio may no longer go into the batcher (tested under the
// batcher lock): the loop took it before the latest interrupt.
bool stale_for_batcher(py::handle runtime, const MessageStamp& stamp);

}  // namespace runtime
