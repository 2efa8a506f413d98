/*
 * Opens a blob archive that may sit at an offset inside a larger file, unscrambles its header and
 * frame index, and serves blob byte ranges from it. Each unscramble call is given the
 * archive-relative position of its first byte, so the key stream lines up for the header, the
 * index, a single blob or the preload buffer. With preload, the data region is read once into
 * memory and the descriptor is closed, after which span() and read() work only against that
 * buffer. Otherwise read() issues positioned reads on the shared descriptor under the mutex.
 */
#include "tessaro/blob_archive.hpp"

#include "common/errors.hpp"
#include "quillon/scramble.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro {

// Without the self-check, reset() would close the descriptor and the object would then take over
// -1 from itself.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FileHandle::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// Unscrambles in place; `phase` is the archive-relative offset of data[0].
void unscramble(std::uint8_t* data, std::size_t size, const std::string& key,
                std::uint64_t phase) {
    // The key stream starts at phase modulo the key length: a 16-byte key at phase 20 starts at
    // key byte 4. This modulo is why the key must not be empty.
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
    quillon::xor_stream(data, data, size, k, key.size(),
                        static_cast<std::size_t>(phase % key.size()));
}

}  // namespace

BlobArchive::BlobArchive(const std::string& path, std::string key, std::int64_t base_offset,
                         std::int64_t file_size, bool preload)
    : path_(path), key_(std::move(key)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw vx::os_error(errno, path);
    file_ = FileHandle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw vx::os_error(errno, path);
    if (S_ISDIR(st.st_mode)) throw vx::os_error(EISDIR, path);
    // Checked before the cast below, where a negative offset would turn into a huge unsigned one.
    if (base_offset < 0) throw vx::os_error(EINVAL, path);  // as a negative seek
    file_length_ = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    base_offset_ = static_cast<std::uint64_t>(base_offset);
    archive_end_ = file_size > 0 ? static_cast<std::uint64_t>(file_size) : file_length_;
    // Example: base 100, a 1000-byte file and file_size 2000 give in_file 900, so readable_end_ is
    // 900. A base past the file's end gives 0, and every read then returns nothing.
    std::uint64_t in_file = file_length_ > base_offset_ ? file_length_ - base_offset_ : 0;
    readable_end_ = std::min(archive_end_, in_file);

    std::uint8_t head[kBlobHeaderSize];
    // Only the bytes actually read are unscrambled and parsed, so a truncated file reaches
    // parse_header as a short count, not as unset bytes.
    std::size_t got = read_at(0, head, std::min<std::uint64_t>(kBlobHeaderSize, readable_end_));
    unscramble(head, got, key_, 0);
    header_ = parse_header(head, got);

    // The count is untrusted: it must fit in what the archive holds before anything is
    // allocated for it.
    check_index_size(header_.frame_count, readable_end_ - kBlobHeaderSize);
    std::vector<std::uint8_t> index(static_cast<std::size_t>(header_.frame_count) *
                                    kIndexEntrySize);
    // The index follows the header directly, so its archive offset is also its unscramble phase.
    got = read_at(kBlobHeaderSize, index.data(), index.size());
    unscramble(index.data(), got, key_, kBlobHeaderSize);
    offsets_ = parse_index(index.data(), got, header_.frame_count);

    if (preload && header_.frame_count > 0) {
        // Clamped so that a data offset past the readable end gives an empty buffer instead of a
        // negative size.
        std::uint64_t begin = std::min(header_.data_offset, readable_end_);
        preloaded_data_.resize(static_cast<std::size_t>(readable_end_ - begin));
        got = read_at(begin, preloaded_data_.data(), preloaded_data_.size());
        preloaded_data_.resize(got);
        unscramble(preloaded_data_.data(), got, key_, begin);
        // The base is the stated data offset, not the clamped begin, so span() and read() subtract
        // it from archive positions.
        preload_base_ = header_.data_offset;
        preloaded_ = true;
        // From here read_at has no descriptor; read() no longer reaches it because preloaded_ is
        // set.
        file_.reset();
    }
}

// Positions are archive-relative, and base_offset_ is added per call. pread may return fewer bytes
// than asked, so the loop repeats, retries on EINTR and stops short only at end of file.
std::size_t BlobArchive::read_at(std::uint64_t archive_pos, std::uint8_t* dst,
                                 std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        std::uint64_t pos = base_offset_ + archive_pos + done;
        ssize_t n = ::pread(file_.get(), dst + done, size - done, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw vx::os_error(errno, path_);
        }
        if (n == 0) break;  // end of file
        done += static_cast<std::size_t>(n);
    }
    return done;
}

BlobSpan BlobArchive::span(std::size_t i, std::int64_t label) const {
    BlobSpan s = blob_span(offsets_, i, archive_end_, readable_end_, label);
    if (preloaded_) {
        // The buffer starts at the data offset: a blob before it is cut to what is there.
        std::uint64_t lo = preload_base_;
        std::uint64_t hi = lo + preloaded_data_.size();
        // Example: base 500 and a 1000-byte buffer give hi 1500. A blob at 400..600 becomes
        // 500..600 and one at 1400..1700 becomes 1400..1500. The second clamp keeps the end from
        // falling before the start.
        s.start = std::clamp(s.start, lo, hi);
        s.end = std::clamp(s.end, s.start, hi);
    }
    return s;
}

std::size_t BlobArchive::read(const BlobSpan& span, std::uint8_t* dst) const {
    std::size_t size = static_cast<std::size_t>(span.size());
    if (preloaded_) {
        // The buffer is already unscrambled. The offset stays inside it because span() clamped the
        // range.
        std::copy_n(preloaded_data_.data() + (span.start - preload_base_), size, dst);
        return size;
    }
    std::size_t got;
    {
        std::lock_guard<std::mutex> guard(lock_);
        got = read_at(span.start, dst, size);
    }
    // Runs outside the lock on this thread's own bytes, with the blob's archive start as the
    // phase.
    unscramble(dst, got, key_, span.start);
    return got;
}

std::vector<std::uint8_t> BlobArchive::read_blob(std::size_t i, std::int64_t label) const {
    BlobSpan s = span(i, label);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(s.size()));
    // Shrinks to what was read if the file shrank after opening.
    out.resize(read(s, out.data()));
    return out;
}

}  // namespace tessaro
