// Shared<T>: the handle a Python object keeps on its C++ core, so that close() on one
// thread cannot free the core under a get() running on another. A call takes a strong
// reference for its whole duration; close() only drops the object's own reference, and
// the core is destroyed when the last running call ends.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vx {

template <class T>
class Shared {
public:
    Shared() = default;
    explicit Shared(std::shared_ptr<T> core) : core_(std::move(core)) {}

    // The core, or a RuntimeError naming what was closed.
    std::shared_ptr<T> get(const char* what) const {
        auto core = std::atomic_load(&core_);
        if (!core) throw std::runtime_error(std::string(what) + " is closed");
        return core;
    }
    std::shared_ptr<T> peek() const { return std::atomic_load(&core_); }
    bool closed() const { return !std::atomic_load(&core_); }
    // Drops the object's reference; returns it so the caller may close it explicitly.
    std::shared_ptr<T> release() { return std::atomic_exchange(&core_, std::shared_ptr<T>()); }

private:
    std::shared_ptr<T> core_;
};

}  // namespace vx
