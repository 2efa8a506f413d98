// Which messages an interrupt cuts. interrupt() starts a new epoch before it drains the
// input buffer; a message is stamped with the epoch when it is pushed (or, when it
// reached the buffer another way, when the frame loop takes it), and the interrupt
// flag cuts only messages stamped before the latest epoch. A message pushed right
// after interrupt() is thus never cut, even when the loop was already waiting for it.
// Used with the GIL held only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace runtime {
namespace py = pybind11;

class InterruptStamps {
public:
    std::uint64_t epoch() const { return epoch_; }
    // Called by interrupt() first: messages stamped from now on come after it.
    void next_epoch() { ++epoch_; }

    // At push: the message belongs to the current epoch.
    void stamp(py::handle control) { stamps_[control.ptr()] = {py::reinterpret_borrow<py::object>(control), epoch_}; }
    // At the loop's take: keeps a push stamp, else stamps the message now.
    void claim(py::handle control) {
        if (stamps_.find(control.ptr()) == stamps_.end()) stamp(control);
    }
    // A message drained or dropped unprocessed.
    void forget(py::handle control) { take(control); }
    // The message's stamp, forgotten from here on; 0 (before any interrupt) when it was
    // never stamped, so a message handed to process() directly is cut as before.
    std::uint64_t take(py::handle control) {
        auto it = stamps_.find(control.ptr());
        if (it == stamps_.end()) return 0;
        std::uint64_t stamp = it->second.second;
        // Released after the erase: its finaliser may push again.
        py::object keep = std::move(it->second.first);
        stamps_.erase(it);
        return stamp;
    }

private:
    std::uint64_t epoch_ = 0;
    // Strong references keep an address from being reused while its stamp is held.
    std::unordered_map<PyObject*, std::pair<py::object, std::uint64_t>> stamps_;
};

// The runtime's stamps, made on first use and kept in its instance dict.
InterruptStamps& interrupt_stamps(py::handle runtime);

}  // namespace runtime
