// libFuzzer target: the blob archive header, index and blob ranges, standalone and at an
// offset of a larger file, read from the file or preloaded. Input: 4 bytes of options
// (flags: 1 preload, 2 embed at an offset, 4 pass file_size; a 16-bit offset; a signed
// file_size adjustment), then the archive unscrambled; the target scrambles it.
#include "tessaro/blob_archive.hpp"
#include "quillon/scramble.hpp"
#include "memfile.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {
const std::string kKey = "velatrix-model-key-2026";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool preload = data[0] & 1;
    const bool embed = data[0] & 2;
    const bool pass_size = data[0] & 4;
    const std::size_t offset = embed ? (data[1] | (data[2] << 8)) : 0;
    const std::int64_t adjust = static_cast<std::int8_t>(data[3]);
    const std::uint8_t* plain = data + 4;
    const std::size_t len = size - 4;

    std::vector<std::uint8_t> archive(plain, plain + len);
    quillon::xor_stream(archive.data(), archive.data(), archive.size(),
                        reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size(), 0);
    static fuzz::MemFile file;
    std::vector<std::uint8_t> before(offset, 0xA5), after(embed ? 64 : 0, 0x5A);
    file.fill(before.data(), before.size());
    file.append(archive.data(), archive.size());
    file.append(after.data(), after.size());
    const std::uint64_t file_length = before.size() + archive.size() + after.size();

    const std::int64_t file_size = pass_size ? static_cast<std::int64_t>(len) + adjust : 0;
    try {
        tessaro::BlobArchive a(file.path(), kKey, static_cast<std::int64_t>(offset), file_size,
                               preload);
        const std::size_t n = a.offsets().size();
        if (n != a.header().frame_count) std::abort();
        // The index was read from the file, never sized from the count alone.
        if (n * tessaro::kIndexEntrySize > file_length - offset) std::abort();
        for (std::size_t i = 0; i < n && i < 64; ++i) {
            try {
                std::vector<std::uint8_t> blob = a.read_blob(i, static_cast<std::int64_t>(i));
                if (blob.size() > file_length) std::abort();
            } catch (const std::runtime_error&) {
            }
        }
        if (n > 0) {
            try {
                a.read_blob(n - 1, -1);
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const tessaro::unpack_error&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
