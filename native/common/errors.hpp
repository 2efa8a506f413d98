// Error types of the pure C++ cores. They carry no Python: the binding layer maps
// them (see install_translators in args.hpp). Standard exceptions map as pybind11
// does: runtime_error -> RuntimeError, invalid_argument -> ValueError,
// out_of_range -> IndexError, overflow_error -> OverflowError.
#pragma once

#include <stdexcept>
#include <string>

namespace vx {

// An operating-system failure on a named file: becomes OSError(errno, strerror, filename),
// so the host sees FileNotFoundError, PermissionError, ... as its own functions raise them.
class os_error : public std::runtime_error {
public:
    os_error(int err, std::string filename);
    int err() const noexcept { return err_; }
    const std::string& filename() const noexcept { return filename_; }

private:
    int err_;
    std::string filename_;
};

// A lookup of an absent key: becomes KeyError(key) with the key as text.
class key_error : public std::runtime_error {
public:
    explicit key_error(std::string key) : std::runtime_error(key), key_(std::move(key)) {}
    const std::string& key() const noexcept { return key_; }

private:
    std::string key_;
};

}  // namespace vx
