/*
 * Spawns the _h5reader executable with the data file as its standard input and a pipe as its
 * standard output, then parses the tagged records it writes back in request order. Each record
 * passes through next(), which checks the tag or turns an error record into the matching
 * exception, and read_exact(), which buffers small reads and gives up after idle_ms_ without
 * output. numbers(), matrix() and strings() reset budget_ to one dataset's allowance, and spend()
 * deducts each payload, stopping the reader once the output exceeds what a file of this size can
 * hold. Failure paths stop and reap the child before throwing.
 */
#include "h5/reader_process.hpp"

#include "common/errors.hpp"
#include "h5/limits.hpp"
#include "h5/wire.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vx {
namespace h5 {

namespace {

using wire::Fault;
using wire::Form;
using wire::Tag;

constexpr std::size_t kBufferBytes = 1 << 16;

// The reader lies beside the library this code is linked into. Resolved when that
// library is loaded, before the host can change its working directory.
std::string locate_reader() {
    Dl_info info{};
    std::string dir = ".";
    // dladdr names the shared object holding this function; realpath follows symlinks to its real
    // directory. If either fails or the name has no slash, the reader is looked for as
    // ./_h5reader.
    if (dladdr(reinterpret_cast<void*>(&locate_reader), &info) && info.dli_fname) {
        char* real = realpath(info.dli_fname, nullptr);
        std::string self = real ? real : info.dli_fname;
        std::free(real);
        const std::size_t slash = self.rfind('/');
        if (slash != std::string::npos) dir = self.substr(0, slash);
    }
    return dir + "/_h5reader";
}

// Computed during static initialisation, that is, when the library is loaded.
const std::string g_reader_path = locate_reader();

// Owns one descriptor and closes it on destruction unless release() has handed it away; moves
// transfer ownership.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.release();
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Moves a descriptor to 3 or above, so it never collides with the reader's 0, 1 and 2
// (a host may have closed its own standard streams).
Fd above_standard(Fd fd) {
    if (fd.get() < 0 || fd.get() > 2) return fd;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 3 up; the original low descriptor is
    // closed when the parameter `fd` is destroyed.
    const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw os_error(errno, g_reader_path);
    return Fd(moved);
}

std::runtime_error reader_error(const std::string& what) {
    return std::runtime_error("HDF5 reader " + what);
}

}  // namespace

ReaderProcess ReaderProcess::open(const std::string& path, const std::vector<Request>& requests) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw os_error(errno, path);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw os_error(errno, path);
    // A FIFO, directory or device passes open() but is refused here, before any process is
    // spawned.
    if (!S_ISREG(st.st_mode)) throw open_error("Unable to open file (not a regular file)");
    fd = above_standard(std::move(fd));
    // The descriptor is not released: the constructor has spawned the reader with its own copy
    // before this returns, and `fd` then closes the host's copy.
    return ReaderProcess(fd.get(), std::uint64_t(st.st_size), requests);
}

ReaderProcess ReaderProcess::open_image(const void* data, std::size_t size,
                                        const std::vector<Request>& requests) {
    // An anonymous in-memory file that the reader can take as its standard input like a regular
    // file.
    Fd fd(memfd_create("vx-hdf5-image", MFD_CLOEXEC));
    if (fd.get() < 0) throw os_error(errno, "memfd");
    fd = above_standard(std::move(fd));
    const char* p = static_cast<const char*>(data);
    for (std::size_t left = size; left > 0;) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes would loop forever; it is reported as ENOSPC.
        if (n <= 0) throw os_error(n < 0 ? errno : ENOSPC, "memfd");
        p += n;
        left -= std::size_t(n);
    }
    return ReaderProcess(fd.get(), size, requests);
}

ReaderProcess::ReaderProcess(int data_fd, std::uint64_t file_size,
                             const std::vector<Request>& requests)
    : file_size_(file_size), idle_ms_(idle_timeout_ms(file_size)) {
    int fds[2];
    // O_CLOEXEC keeps these ends out of any other process started meanwhile; the dup2 actions
    // below give the reader its copies without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, g_reader_path);
    Fd read_end(fds[0]), write_end(fds[1]);
    // Both ends above 2, so the dup2 onto standard output cannot overwrite one of them.
    read_end = above_standard(std::move(read_end));
    write_end = above_standard(std::move(write_end));

    std::vector<std::string> args{g_reader_path};
    // One argument per request: Request::matrix("x") becomes "Mx".
    for (const Request& r : requests) args.push_back(r.kind + r.name);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, data_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Every descriptor from 3 up is closed in the reader, leaving it only its standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The host may ignore SIGPIPE (Python does) or block signals on this thread;
    // the reader must die of a dead pipe and of its CPU limit.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXCPU, SIGXFSZ}) sigaddset(&defaults, sig);
    // Clears the signal mask and restores default handling of these signals in the reader.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int err = posix_spawn(&pid_, g_reader_path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        pid_ = -1;
        throw os_error(err, g_reader_path);
    }
    // The host keeps only the read end; write_end closes when this returns, so the pipe reaches
    // end-of-file once the reader exits. Were it kept open, no end-of-file would ever arrive.
    out_fd_ = read_end.release();
}

// The source is left with pid_ and out_fd_ at -1, so its destructor neither closes nor kills
// anything.
ReaderProcess::ReaderProcess(ReaderProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      file_size_(o.file_size_),
      budget_(o.budget_),
      idle_ms_(o.idle_ms_),
      declared_elements_(o.declared_elements_),
      elements_left_(o.elements_left_),
      buffer_(std::move(o.buffer_)),
      buffer_pos_(o.buffer_pos_) {}

ReaderProcess::~ReaderProcess() { stop(); }

void ReaderProcess::stop() {
    if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught; waitpid reaps the child so no zombie remains, retried when a
    // signal interrupts it.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

Numbers ReaderProcess::numbers() {
    const std::uint64_t length = next(static_cast<char>(Tag::numbers));
    // The payload is one form byte plus 8 bytes per value: 3 values give 25.
    if (length < 1 || (length - 1) % 8 != 0) fail_bad_output();
    budget_ = dataset_budget(file_size_);
    spend(length);
    Numbers out;
    const Form form = read_form();
    out.integral = form != Form::reals;
    out.is_unsigned = form == Form::unsigned_integers;
    const std::size_t n = std::size_t((length - 1) / 8);
    if (out.integral) {
        out.ints.resize(n);
        read_exact(out.ints.data(), 8 * n);
    } else {
        out.reals.resize(n);
        read_exact(out.reals.data(), 8 * n);
    }
    return out;
}

IntMatrix ReaderProcess::matrix() {
    const std::uint64_t length = next(static_cast<char>(Tag::matrix));
    // 17 bytes are the two u64 dimensions and the form byte: a 2 by 3 matrix gives 17 + 48 = 65.
    if (length < 17) fail_bad_output();
    budget_ = dataset_budget(file_size_);
    spend(length);
    std::uint64_t shape[2];
    read_exact(shape, sizeof shape);
    std::uint64_t count = 0;
    // Rows times cols must equal the values actually sent; the overflow check rejects a shape
    // whose product wraps around.
    if (__builtin_mul_overflow(shape[0], shape[1], &count) || count != (length - 17) / 8 ||
        (length - 17) % 8 != 0)
        fail_bad_output();
    IntMatrix out;
    out.rows = std::size_t(shape[0]);
    out.cols = std::size_t(shape[1]);
    const Form form = read_form();
    if (form == Form::reals) fail_bad_output();
    out.is_unsigned = form == Form::unsigned_integers;
    out.values.resize(std::size_t(count));
    read_exact(out.values.data(), 8 * out.values.size());
    return out;
}

std::size_t ReaderProcess::strings() {
    if (next(static_cast<char>(Tag::strings)) != 8) fail_bad_output();
    std::uint64_t count = 0;
    read_exact(&count, 8);
    budget_ = dataset_budget(file_size_);
    // Each element costs kElementBytes. When count exceeds budget_ / 16, budget_ + 1 is spent
    // instead, so spend() fails without count * 16 overflowing. A 1000-byte file allows 2148576
    // bytes, so at most 134286 elements.
    spend(count > budget_ / kElementBytes ? budget_ + 1 : count * kElementBytes);
    // Used only for the CPU time named when the reader dies of SIGXCPU.
    declared_elements_ += count;  // bounded by the budget just spent
    elements_left_ = std::size_t(count);
    return elements_left_;
}

std::string ReaderProcess::element() {
    if (elements_left_ == 0) throw std::logic_error("no element left to read");
    const std::uint64_t length = next(static_cast<char>(Tag::element));
    // Element payloads draw on the same budget as the strings record, so a dataset's elements and
    // their 16 bytes each share one allowance.
    spend(length);
    std::string out(std::size_t(length), '\0');
    read_exact(out.data(), out.size());
    --elements_left_;
    return out;
}

Form ReaderProcess::read_form() {
    std::uint8_t form = 0;
    read_exact(&form, 1);
    // A byte outside the three forms leaves the switch and counts as malformed output.
    switch (static_cast<Form>(form)) {
        case Form::reals:
        case Form::integers:
        case Form::unsigned_integers:
            return static_cast<Form>(form);
    }
    fail_bad_output();
}

void ReaderProcess::spend(std::uint64_t bytes) {
    if (bytes > budget_) {
        stop();
        throw reader_error("output exceeds what a file of " + std::to_string(file_size_) +
                           " bytes can hold");
    }
    budget_ -= bytes;
}

std::uint64_t ReaderProcess::next(char tag) {
    // stop() sets out_fd_ to -1, so any read after a failure throws here.
    if (out_fd_ < 0) throw reader_error("has stopped");
    unsigned char header[wire::kHeaderBytes];
    read_exact(header, sizeof header);
    std::uint64_t length = 0;
    std::memcpy(&length, header + 1, sizeof length);
    // An error record may take the place of any expected record.
    if (header[0] == static_cast<unsigned char>(Tag::error)) fail_from_error_record(length);
    if (header[0] != static_cast<unsigned char>(tag)) fail_bad_output();
    return length;
}

void ReaderProcess::read_exact(void* into, std::size_t size) {
    char* p = static_cast<char*>(into);
    while (size > 0) {
        if (buffer_pos_ < buffer_.size()) {
            const std::size_t n = std::min(size, buffer_.size() - buffer_pos_);
            std::memcpy(p, buffer_.data() + buffer_pos_, n);
            buffer_pos_ += n;
            p += n;
            size -= n;
            continue;
        }
        pollfd pfd{out_fd_, POLLIN, 0};
        const int ready = poll(&pfd, 1, int(std::min<std::uint64_t>(idle_ms_, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            stop();
            throw reader_error("made no progress for " + std::to_string(idle_ms_ / 1000) + " s");
        }
        // Large payloads go straight to their destination; small records through the buffer.
        const bool direct = size >= kBufferBytes;
        // Only reached with the buffer drained, so reading ahead into it cannot reorder bytes;
        // extra bytes stay for the next call.
        if (!direct) buffer_.resize(kBufferBytes);
        const ssize_t n = ::read(out_fd_, direct ? p : buffer_.data(), direct ? size : kBufferBytes);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A read of 0 is end-of-file: the reader closed its output where more was due.
        if (n <= 0) fail_stopped();
        if (direct) {
            p += n;
            size -= std::size_t(n);
        } else {
            buffer_.resize(std::size_t(n));
            buffer_pos_ = 0;
        }
    }
}

void ReaderProcess::fail_from_error_record(std::uint64_t length) {
    // At least the fault byte; the upper bound keeps a bogus length from forcing a large
    // allocation.
    if (length < 1 || length > wire::kMaxErrorBytes) fail_bad_output();
    std::string payload(std::size_t(length), '\0');
    read_exact(payload.data(), payload.size());
    stop();
    std::string text = payload.substr(1);
    // An unknown fault byte falls through to malformed output.
    switch (static_cast<Fault>(payload[0])) {
        case Fault::key:
            throw key_error(std::move(text));
        case Fault::open:
            throw open_error(text);
        case Fault::runtime:
            throw std::runtime_error(text);
    }
    fail_bad_output();
}

void ReaderProcess::fail_stopped() {
    ::close(std::exchange(out_fd_, -1));
    // Its output has ended, so it is exiting or has exited; a reader that went on
    // regardless gets its idle time and is then stopped.
    int status = 0;
    pid_t done = 0;
    // Polls with WNOHANG every millisecond until the deadline, then kills the reader.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms_);
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 ||
           (done < 0 && errno == EINTR)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            stop();
            throw reader_error("made no progress for " + std::to_string(idle_ms_ / 1000) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = -1;
    if (done < 0) throw reader_error("stopped before its output was complete");  // reaped elsewhere
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The CPU time is recomputed with cpu_seconds from the elements declared so far.
        if (sig == SIGXCPU)
            throw reader_error("ran past its limit of " +
                               std::to_string(cpu_seconds(file_size_, declared_elements_)) +
                               " s of CPU time on this file");
        throw reader_error("crashed on this file (signal " + std::to_string(sig) + ", " +
                           strsignal(sig) + ")");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        throw reader_error("stopped with exit status " + std::to_string(WEXITSTATUS(status)));
    // A clean exit whose output stops mid-record is malformed output.
    fail_bad_output();
}

void ReaderProcess::fail_bad_output() {
    stop();
    throw reader_error("sent malformed output");
}

}  // namespace h5
}  // namespace vx
