/*
 * Wraps a POSIX file descriptor in a move-only owner. The factory functions open it through
 * open_fd and then build the object. read, pread and write_all all run through transfer, which
 * repeats the system call in chunks of at most kMaxIo. It keeps going until the count is reached,
 * end of file, or a failure other than EINTR. Failures raise vx::os_error with errno and the
 * stored path. A moved-from object holds -1, so its destructor does nothing.
 */
#include "quillon/rawfile.hpp"

#include "common/errors.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace quillon {

namespace {
// Larger single transfers are split: Linux moves at most about 2 GiB per call anyway.
constexpr std::size_t kMaxIo = std::size_t(1) << 30;

int open_fd(const std::string& path, int flags, const std::string& report_as) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs started by exec. The 0666 mode matters
        // only when O_CREAT is set.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw vx::os_error(errno, report_as);
    return fd;
}

// Calls io(done, want) until n bytes have moved or it reports end of file (0); an
// interrupted call is repeated, any other failure is the file's os_error.
template <class Io>
std::size_t transfer(std::size_t n, const std::string& path, Io io) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t moved = io(done, std::min(n - done, kMaxIo));
        if (moved < 0) {
            // done is unchanged, so the same chunk is requested again.
            if (errno == EINTR) continue;
            throw vx::os_error(errno, path);
        }
        // A 0 return ends the loop early, and the caller sees a count below n.
        if (moved == 0) break;
        done += static_cast<std::size_t>(moved);
    }
    return done;
}
}  // namespace

RawFile::~RawFile() {
    // A failing close is ignored here. Call close() to have it reported.
    if (fd_ >= 0) ::close(fd_);
}

RawFile::RawFile(RawFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RawFile& RawFile::operator=(RawFile&& other) noexcept {
    if (this != &other) {
        // The self-move check keeps an object from closing the descriptor it is about to keep.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

RawFile RawFile::open_read(const std::string& path) {
    RawFile file(open_fd(path, O_RDONLY, path), path);
    struct stat st;
    if (::fstat(file.fd_, &st) != 0) throw vx::os_error(errno, path);
    // Opening a directory read-only can succeed, so fstat checks the type and refuses it
    // explicitly.
    if (S_ISDIR(st.st_mode)) throw vx::os_error(EISDIR, path);
    return file;
}

RawFile RawFile::open_write(const std::string& path) {
    return RawFile(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, path), path);
}

RawFile RawFile::create_new(const std::string& path, const std::string& report_as) {
    return RawFile(open_fd(path, O_WRONLY | O_CREAT | O_EXCL, report_as), report_as);
}

std::uint64_t RawFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw vx::os_error(errno, path_);
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::size_t RawFile::read(void* dst, std::size_t n) {
    auto* out = static_cast<unsigned char*>(dst);
    return transfer(n, path_, [&](std::size_t done, std::size_t want) {
        return ::read(fd_, out + done, want);
    });
}

std::size_t RawFile::pread(void* dst, std::size_t n, std::uint64_t offset) {
    constexpr auto kMaxOff = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // offset + done must stay within off_t. With offset kMaxOff - 10, n is cut to 10.
    if (offset > kMaxOff) return 0;  // no file reaches that far
    if (n > kMaxOff - offset) n = static_cast<std::size_t>(kMaxOff - offset);
    auto* out = static_cast<unsigned char*>(dst);
    return transfer(n, path_, [&](std::size_t done, std::size_t want) {
        return ::pread(fd_, out + done, want, static_cast<off_t>(offset + done));
    });
}

void RawFile::write_all(const void* src, std::size_t n) {
    const auto* in = static_cast<const unsigned char*>(src);
    std::size_t done = transfer(n, path_, [&](std::size_t done, std::size_t want) {
        return ::write(fd_, in + done, want);
    });
    // transfer stops short only when write returns 0.
    if (done < n) throw vx::os_error(EIO, path_);  // a write that moves nothing
}

void RawFile::sync() {
    // EINVAL and EROFS mean the descriptor does not support syncing, and are not treated as
    // failures.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) throw vx::os_error(errno, path_);
}

void RawFile::close() {
    if (fd_ < 0) return;
    // fd_ is cleared first, so the destructor never closes the same number again, even after a
    // failure. An interrupted close is not reported.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw vx::os_error(errno, path_);
}

}  // namespace quillon
