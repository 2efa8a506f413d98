#include "quillon/scramble_file.hpp"

#include "common/errors.hpp"
#include "quillon/rawfile.hpp"
#include "quillon/scramble.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace quillon {

namespace {
// A caller's chunk size only sets the read granularity, never the result, so a huge one
// need not be allocated in full.
constexpr std::int64_t kMaxBuffer = std::int64_t(64) << 20;
}  // namespace

void xor_file(const std::string& src_path, const std::string& dst_path,
              const std::uint8_t* key, std::size_t k, std::int64_t chunk_size) {
    if (chunk_size <= 0)
        throw std::invalid_argument("chunk_size must be a positive byte count, not " +
                                    std::to_string(chunk_size));

    RawFile src = RawFile::open_read(src_path);
    {
        // Truncating the destination first would destroy the source it is meant to read.
        struct stat s, d;
        if (::fstat(src.fd(), &s) != 0) throw vx::os_error(errno, src_path);
        if (::stat(dst_path.c_str(), &d) == 0 && d.st_dev == s.st_dev && d.st_ino == s.st_ino)
            throw std::invalid_argument("dst_path names the same file as src_path");
    }
    RawFile dst = RawFile::open_write(dst_path);

    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(chunk_size, kMaxBuffer)));
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t got = src.read(chunk.data(), chunk.size());
        if (got == 0) break;
        if (k == 0) throw empty_key_error();
        std::size_t phase = static_cast<std::size_t>(offset % k);
        xor_stream(chunk.data(), chunk.data(), got, key, k, phase);
        dst.write_all(chunk.data(), got);
        offset += got;
    }
    dst.close();
    src.close();
}

}  // namespace quillon
