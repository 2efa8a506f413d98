/*
 * Stores encoded frames as new files in a directory and reads them back whole, using POSIX calls
 * directly. Fd owns one descriptor and closes it when it goes out of scope. write_frame_file also
 * closes explicitly so that a late write error is seen, and removes its file when anything failed.
 */
#include "frame_file.hpp"

#include "common/errors.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {
namespace {

constexpr char kPrefix[] = "frame-";
constexpr char kSuffix[] = ".vxf";

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result (a delayed write error shows up here).
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

std::string write_frame_file(const std::string& dir, const std::uint8_t* data, std::size_t size) {
    std::string path = dir + "/" + kPrefix + "XXXXXX" + kSuffix;
    // mkostemps replaces the six X's in `path` in place and creates the file exclusively.
    // sizeof(kSuffix) - 1 = 4 tells it how many characters of ".vxf" follow them.
    Fd fd(::mkostemps(path.data(), sizeof(kSuffix) - 1, O_CLOEXEC));
    if (fd.get() < 0) throw vx::os_error(errno, dir);
    std::size_t done = 0;
    int err = 0;
    while (done < size && !err) {
        // A short write continues from `done`, and EINTR is retried.
        ssize_t n = ::write(fd.get(), data + done, size - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            err = errno;
    }
    // The first error wins: a close failure is recorded only when the writes succeeded.
    if (fd.close() != 0 && !err) err = errno;
    if (err) {
        ::unlink(path.c_str());
        throw vx::os_error(err, path);
    }
    return path;
}

std::vector<std::uint8_t> read_frame_file(const std::string& path) {
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) throw vx::os_error(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw vx::os_error(errno, path);
    // Only regular files are read, since st_size sizes the buffer below.
    if (!S_ISREG(st.st_mode)) throw vx::os_error(EINVAL, path);
    // The buffer is sized from the file's length at fstat time.
    std::vector<std::uint8_t> content(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0)
            break;  // shrank under us: the frame check will refuse what is left
        else if (errno != EINTR)
            throw vx::os_error(errno, path);
    }
    // Drops any tail that was never read, if the file shrank.
    content.resize(done);
    return content;
}

}  // namespace imaging
