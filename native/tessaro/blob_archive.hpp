// One open blob archive: a file, or a byte range of a larger file. Pure C++: the
// Python reader wraps it and owns the decoded-image memo.
//
// Concurrency: read() may run on several threads at once. The mutex covers only the
// positioned read of one blob on the shared file; unscrambling runs outside it. A
// preloaded archive reads from an immutable buffer and takes no lock. Lock order: last of
// all; nothing else is taken and no Python runs while the mutex is held.
#pragma once

#include "tessaro/archive_format.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tessaro {

// Owns a read-only file descriptor.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

class BlobArchive {
public:
    // Opens `path` and validates the archive at `base_offset`; `file_size` > 0 gives the
    // archive's length, otherwise the archive runs to the end of the file. Throws
    // vx::os_error for file errors and the parse errors of archive_format.hpp. `key`
    // must not be empty.
    BlobArchive(const std::string& path, std::string key, std::int64_t base_offset,
                std::int64_t file_size, bool preload);

    const BlobHeader& header() const { return header_; }
    const std::string& key() const { return key_; }
    const std::vector<std::uint64_t>& offsets() const { return offsets_; }
    // The archive end: `file_size` when positive, else the whole file's length.
    std::uint64_t archive_end() const { return archive_end_; }
    bool preloaded() const { return preloaded_; }
    bool file_open() const { return static_cast<bool>(file_); }
    int file_descriptor() const { return file_.get(); }
    std::uint64_t preload_base() const { return preload_base_; }
    const std::vector<std::uint8_t>& preloaded_data() const { return preloaded_data_; }

    // Range of blob i (0 <= i < count), clamped to what the archive holds; `label` is the
    // index named in the error for a range that ends before it starts.
    BlobSpan span(std::size_t i, std::int64_t label) const;
    // Reads and unscrambles `span` into dst (room for span.size() bytes). Returns the
    // bytes read, fewer only if the file shrank after opening.
    std::size_t read(const BlobSpan& span, std::uint8_t* dst) const;
    std::vector<std::uint8_t> read_blob(std::size_t i, std::int64_t label) const;

private:
    std::size_t read_at(std::uint64_t archive_pos, std::uint8_t* dst, std::size_t size) const;

    std::string path_;
    std::string key_;
    std::uint64_t base_offset_ = 0;
    FileHandle file_;
    std::uint64_t file_length_ = 0;   // the whole file, absolute
    std::uint64_t archive_end_ = 0;   // archive-relative
    std::uint64_t readable_end_ = 0;  // archive-relative: what the file really holds
    BlobHeader header_;
    std::vector<std::uint64_t> offsets_;
    bool preloaded_ = false;
    std::uint64_t preload_base_ = 0;
    std::vector<std::uint8_t> preloaded_data_;
    mutable std::mutex lock_;
};

}  // namespace tessaro
