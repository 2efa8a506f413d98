// Reads objects of an HDF5 file in a process of its own: the HDF5 reader (`_h5reader`,
// installed beside the extension modules). The HDF5 library does not withstand
// malformed files; in-process, some make it crash, spin forever or allocate gigabytes.
// Here such a file costs one exception: the reader runs under CPU and memory limits
// set from the file's size, the host waits for it only so long, and the host checks
// every record it receives against what a file of that size can hold.
//
// The objects are requested up front and read in request order; each call below takes
// the next record and raises the reader's error in its place when reading failed there.
// Nothing here touches Python: the bindings call it with the GIL released.
//
// Errors: vx::os_error for a path that cannot be opened (or a reader that cannot be
// started), vx::key_error for a missing attribute or dataset, open_error for a file HDF5
// refuses, std::runtime_error for any other failure of the read or of the reader.
#pragma once

#include "h5/values.hpp"
#include "h5/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vx {
namespace h5 {

class ReaderProcess {
public:
    // What to read: root attribute numbers, a 2-D integer dataset, or the elements of a
    // 1-D dataset of variable-length bytes.
    struct Request {
        char kind;
        std::string name;
        static Request numbers(std::string n) { return {'N', std::move(n)}; }
        static Request matrix(std::string n) { return {'M', std::move(n)}; }
        static Request strings(std::string n) { return {'S', std::move(n)}; }
    };

    // The file at `path`, opened here, so a missing file fails as open() would.
    static ReaderProcess open(const std::string& path, const std::vector<Request>& requests);
    // An in-memory file image; the bytes are copied before this returns.
    static ReaderProcess open_image(const void* data, std::size_t size,
                                    const std::vector<Request>& requests);

    ReaderProcess(ReaderProcess&& other) noexcept;
    ReaderProcess& operator=(ReaderProcess&&) = delete;
    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;
    // Stops the reader if it is still running.
    ~ReaderProcess();

    Numbers numbers();
    IntMatrix matrix();
    // The element count of a strings request; element() then gives each in order.
    std::size_t strings();
    std::string element();

private:
    ReaderProcess(int data_fd, std::uint64_t file_size, const std::vector<Request>& requests);

    std::uint64_t next(char tag);  // the next record's payload length
    wire::Form read_form();
    void read_exact(void* into, std::size_t size);
    [[noreturn]] void fail_from_error_record(std::uint64_t length);
    [[noreturn]] void fail_stopped();  // the output ended where a record was due
    [[noreturn]] void fail_bad_output();
    void spend(std::uint64_t bytes);
    void stop();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::uint64_t file_size_ = 0;
    std::uint64_t budget_ = 0;  // what the current dataset may still come to
    std::uint64_t idle_ms_ = 0;
    std::uint64_t declared_elements_ = 0;  // of every strings record so far: the CPU limit
    std::size_t elements_left_ = 0;
    std::vector<char> buffer_;
    std::size_t buffer_pos_ = 0;
};

}  // namespace h5
}  // namespace vx
