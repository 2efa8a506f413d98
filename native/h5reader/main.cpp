// The HDF5 reader process: reads objects of the HDF5 file open on its standard input
// and writes them to its standard output as records, one request per argument
// (h5/wire.hpp). It limits its own CPU time and memory first (h5/limits.hpp): the HDF5
// library can crash, spin or allocate without bound on a malformed file, and that must
// cost the host an exception, not its process or its machine.
#include "common/errors.hpp"
#include "h5/limits.hpp"
#include "h5/wire.hpp"
#include "h5reader/h5file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vx::h5::wire::Fault;
using vx::h5::wire::Form;
using vx::h5::wire::Tag;

// Buffered records on standard output. A failed write means the host has gone: stop.
class Output {
public:
    void record(Tag tag, std::uint64_t length) {
        put(&tag, 1);
        put(&length, sizeof length);
    }
    template <typename T>
    void value(T v) {
        put(&v, sizeof v);
    }
    void put(const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        if (buffer_.size() + size > kBufferBytes) flush();
        if (size >= kBufferBytes) return write_all(p, size);
        buffer_.insert(buffer_.end(), p, p + size);
    }
    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    static constexpr std::size_t kBufferBytes = 1 << 16;

    static void write_all(const char* p, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(3);
            p += n;
            size -= std::size_t(n);
        }
    }

    std::vector<char> buffer_;
};

// Lowers a limit; one the host has already set lower stays as it is.
void limit(int resource, std::uint64_t soft, std::uint64_t hard) {
    rlimit r{};
    if (getrlimit(resource, &r) != 0) _exit(4);  // never read unguarded
    if (r.rlim_max == RLIM_INFINITY || rlim_t(hard) < r.rlim_max) r.rlim_max = rlim_t(hard);
    if (r.rlim_cur == RLIM_INFINITY || rlim_t(soft) < r.rlim_cur) r.rlim_cur = rlim_t(soft);
    if (r.rlim_cur > r.rlim_max) r.rlim_cur = r.rlim_max;
    if (setrlimit(resource, &r) != 0) _exit(4);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VX_SANITIZED 1
#endif

// The reader's CPU time: from the file's size at first, then more for each element a
// dataset of variable-length bytes declares, each one read on its own. The hard limit,
// set at once, covers the most elements that `string_datasets` such datasets can declare
// in a file of this size.
class CpuLimit {
public:
    CpuLimit(std::uint64_t file_size, std::uint64_t string_datasets) : file_size_(file_size) {
        std::uint64_t most = 0;
        if (__builtin_mul_overflow(vx::h5::max_elements(file_size), string_datasets, &most))
            most = UINT64_MAX / 2;
        const std::uint64_t soft = vx::h5::cpu_seconds(file_size, 0);
        limit(RLIMIT_CPU, soft, std::max(vx::h5::cpu_seconds(file_size, most), soft) + 1);
    }

    void declare(std::uint64_t elements) {
        declared_ = std::min(declared_ + elements, UINT64_MAX / 2);  // counts are bounded far lower
        rlimit r{};
        if (getrlimit(RLIMIT_CPU, &r) != 0) _exit(4);
        r.rlim_cur = std::min(rlim_t(vx::h5::cpu_seconds(file_size_, declared_)), r.rlim_max);
        if (setrlimit(RLIMIT_CPU, &r) != 0) _exit(4);
    }

private:
    std::uint64_t file_size_;
    std::uint64_t declared_ = 0;
};

void limit_memory(std::uint64_t file_size) {
    limit(RLIMIT_CORE, 0, 0);
#ifndef VX_SANITIZED
    // The sanitizers reserve terabytes of address space for their shadow memory.
    const std::uint64_t memory = vx::h5::memory_bytes(file_size);
    limit(RLIMIT_AS, memory, memory);
#else
    (void)file_size;
#endif
}

Form integer_form(bool is_unsigned) {
    return is_unsigned ? Form::unsigned_integers : Form::integers;
}

void numbers(Output& out, const vx::h5::File& file, const std::string& name) {
    const vx::h5::Numbers n = file.root_attribute(name);
    out.record(Tag::numbers, 1 + 8 * std::uint64_t(n.size()));
    out.value(n.integral ? integer_form(n.is_unsigned) : Form::reals);
    if (n.integral)
        out.put(n.ints.data(), 8 * n.ints.size());
    else
        out.put(n.reals.data(), 8 * n.reals.size());
}

void matrix(Output& out, const vx::h5::File& file, const std::string& name) {
    const vx::h5::IntMatrix m = file.int_matrix(name);
    out.record(Tag::matrix, 17 + 8 * std::uint64_t(m.values.size()));
    out.value<std::uint64_t>(m.rows);
    out.value<std::uint64_t>(m.cols);
    out.value(integer_form(m.is_unsigned));
    out.put(m.values.data(), 8 * m.values.size());
}

void strings(Output& out, const vx::h5::File& file, const std::string& name,
             std::uint64_t budget, CpuLimit& cpu) {
    const vx::h5::ByteStrings elements = file.byte_strings(name);
    cpu.declare(elements.size());
    out.record(Tag::strings, 8);
    out.value<std::uint64_t>(elements.size());
    out.flush();  // the host learns the count, and so the CPU limit, before any element
    std::uint64_t spent = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::string bytes = elements.read(i);
        spent += vx::h5::kElementBytes + bytes.size();
        if (spent > budget)
            throw std::runtime_error("dataset '" + name + "' claims more data than the file holds");
        out.record(Tag::element, bytes.size());
        out.put(bytes.data(), bytes.size());
    }
}

void fail(Output& out, Fault fault, const std::string& text) {
    const std::string t = text.substr(0, vx::h5::wire::kMaxErrorBytes - 1);
    out.record(Tag::error, 1 + t.size());
    out.value<std::uint8_t>(static_cast<std::uint8_t>(fault));
    out.put(t.data(), t.size());
}

}  // namespace

int main(int argc, char** argv) {
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return 2;
    std::uint64_t string_datasets = 0;
    for (int i = 1; i < argc; ++i) string_datasets += argv[i][0] == char(Tag::strings);
    CpuLimit cpu(std::uint64_t(st.st_size), string_datasets);
    limit_memory(std::uint64_t(st.st_size));

    Output out;
    try {
        // The file as an image in memory: the host's file may be an anonymous one, or
        // one removed since it was opened, which HDF5 cannot reopen by a name.
        const std::size_t size = std::size_t(st.st_size);
        void* image = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, STDIN_FILENO, 0) : nullptr;
        if (image == MAP_FAILED)
            throw vx::h5::open_error(std::string("Unable to open file (") + std::strerror(errno) + ")");
        const vx::h5::File file = vx::h5::File::open_image(image, size);
        const std::uint64_t budget = vx::h5::dataset_budget(std::uint64_t(st.st_size));
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i] + (argv[i][0] ? 1 : 0);
            switch (static_cast<Tag>(argv[i][0])) {
                case Tag::numbers:
                    numbers(out, file, name);
                    break;
                case Tag::matrix:
                    matrix(out, file, name);
                    break;
                case Tag::strings:
                    strings(out, file, name, budget, cpu);
                    break;
                default:
                    return 2;
            }
        }
    } catch (const vx::key_error& e) {
        fail(out, Fault::key, e.key());
    } catch (const vx::h5::open_error& e) {
        fail(out, Fault::open, e.what());
    } catch (const std::bad_alloc&) {
        fail(out, Fault::runtime, "out of memory reading the HDF5 file");
    } catch (const std::exception& e) {
        fail(out, Fault::runtime, e.what());
    }
    out.flush();
    // Skips the library's teardown: everything is written, and a damaged file's state
    // has nothing left to give.
    _exit(0);
}
