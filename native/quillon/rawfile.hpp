// A file descriptor with RAII and the host's error conventions: every failure is a
// vx::os_error carrying errno and the path as the caller gave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon {

class RawFile {
public:
    RawFile() = default;
    ~RawFile();
    RawFile(RawFile&& other) noexcept;
    RawFile& operator=(RawFile&& other) noexcept;
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    // Opens for reading bytes. A directory is refused with EISDIR, as the host's open() does.
    static RawFile open_read(const std::string& path);
    // Opens for writing bytes, created (mode 0666 under the umask) or truncated.
    static RawFile open_write(const std::string& path);
    // Creates a new file that must not exist yet (O_EXCL); errors name `report_as`.
    static RawFile create_new(const std::string& path, const std::string& report_as);

    bool is_open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }

    std::uint64_t size() const;
    // Reads until n bytes or end of file; returns the count read.
    std::size_t read(void* dst, std::size_t n);
    // Same, at an absolute offset, leaving the file position alone.
    std::size_t pread(void* dst, std::size_t n, std::uint64_t offset);
    void write_all(const void* src, std::size_t n);
    void sync();
    // Closes and reports a failing close (it can carry a delayed write error).
    void close();

private:
    RawFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// The number of bytes of the range (offset, size) that a file of file_size bytes holds.
inline std::uint64_t bytes_in_file(std::uint64_t file_size, std::uint64_t offset,
                                   std::uint64_t size) {
    if (offset >= file_size) return 0;
    std::uint64_t left = file_size - offset;
    return size < left ? size : left;
}

}  // namespace quillon
