// Read-only access to HDF5 files, plain C++ with RAII handles: open an in-memory file
// image, read a root attribute of numbers, a 2-D integer
// dataset, and the elements of a dataset of variable-length byte strings (whose bytes
// may hold zeros). HDF5's automatic error printing is turned off.
//
// Only the reader process (main.cpp) calls this: HDF5 is neither thread-safe nor safe
// on malformed files. The fuzz target calls it directly to explore the library.
//
// Errors: vx::h5::open_error for a file that HDF5 refuses, vx::key_error for a missing attribute or dataset,
// std::runtime_error for a read that fails or an object of another shape or type.
#pragma once

#include "h5/values.hpp"

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vx {
namespace h5 {

// Owns one HDF5 identifier and closes it with the matching H5*close.
class Handle {
public:
    using Closer = herr_t (*)(hid_t);
    Handle() = default;
    Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
    Handle(Handle&& other) noexcept : id_(other.id_), closer_(other.closer_) { other.id_ = -1; }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    hid_t get() const { return id_; }
    void reset();

private:
    hid_t id_ = -1;
    Closer closer_ = nullptr;
};

// A 1-D dataset whose elements are variable-length byte strings or variable-length
// sequences of 8-bit integers, signed or unsigned, read one element at a time, as stored.
class ByteStrings {
public:
    std::size_t size() const { return count_; }
    // Element i as bytes, its full length (zeros included); a null element is empty.
    std::string read(std::size_t i) const;

    // Records the size HDF5 asks for when it hands over one variable-length element, so
    // that a string's length is known without strlen (its bytes may hold zeros).
    struct VlenAlloc {
        std::size_t size = 0;
        bool called = false;
    };

private:
    friend class File;
    ByteStrings(Handle dataset, Handle file_space, Handle mem_type, bool is_string,
                std::size_t count);
    Handle dataset_;
    Handle file_space_;
    Handle mem_type_;
    // Made once for all elements: the element reads are the whole cost of a long recording.
    Handle mem_space_;
    Handle xfer_;
    std::unique_ptr<VlenAlloc> alloc_;  // the transfer list keeps its address
    bool is_string_;
    std::size_t count_;
};

class File {
public:
    // The bytes are copied: they need not outlive the file.
    static File open_image(const void* data, std::size_t size);

    Numbers root_attribute(const std::string& name) const;
    IntMatrix int_matrix(const std::string& name) const;
    ByteStrings byte_strings(const std::string& name) const;
    void close() { file_.reset(); }

private:
    explicit File(Handle file) : file_(std::move(file)) {}
    Handle open_dataset(const std::string& name, hid_t access = H5P_DEFAULT) const;
    // A dataset read element by element, with a chunk cache that holds one whole chunk.
    Handle open_for_elements(const std::string& name) const;
    Handle file_;
};

}  // namespace h5
}  // namespace vx
