// Blob archive layout: a 24-byte header, an index of 64-bit blob start offsets, then
// the blobs back to back. Every byte is scrambled with the repeating-key XOR, the key
// phase counted from the archive's own first byte.
//
// These are pure functions over bytes so that the parse can be fuzzed without a file.
// Values read from an archive are untrusted: nothing here allocates from a count that
// the given bytes do not back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro {

// The unsigned little-endian value of sizeof(T) bytes at p.
template <class T>
T read_le(const std::uint8_t* p) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(p[i]) << (8 * i);
    return value;
}

inline constexpr char kBlobMagic[4] = {'V', 'J', 'P', 'G'};
inline constexpr std::uint16_t kBlobVersion = 1;
inline constexpr std::size_t kBlobHeaderSize = 24;
inline constexpr std::size_t kIndexEntrySize = 8;

// A header or index shorter than it declares (the host reports it as struct.error).
class unpack_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BlobHeader {
    std::uint16_t version = 0;
    std::uint32_t frame_count = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t quality = 0;
    std::uint64_t data_offset = 0;
};

// Archive-relative half-open byte range of one blob.
struct BlobSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t size() const { return end - start; }
};

// The host's printable form of a byte string: b'...' with the host's escapes.
std::string bytes_repr(const std::uint8_t* data, std::size_t size);

// Parses unscrambled header bytes (`size` may be short). Throws runtime_error
// "Invalid blob archive: bad magic b'...'" when the magic is absent,
// "Unsupported blob archive version: N" for another version, and unpack_error when
// the header is cut short after a valid magic and version.
BlobHeader parse_header(const std::uint8_t* data, std::size_t size);

// Fails with unpack_error unless `available` bytes can hold the index of `count` entries.
// Called before the index is allocated or read.
void check_index_size(std::uint32_t count, std::uint64_t available);

// Splits unscrambled index bytes into `count` little-endian offsets.
std::vector<std::uint64_t> parse_index(const std::uint8_t* data, std::size_t size,
                                       std::uint32_t count);

// The range of blob `i` (0 <= i < offsets.size()): from its entry to the next entry,
// the last one to `archive_end`, then clamped to [0, readable_end). A range whose end
// lies before its start is refused as "Failed to decode blob at index <label>".
BlobSpan blob_span(const std::vector<std::uint64_t>& offsets, std::size_t i,
                   std::uint64_t archive_end, std::uint64_t readable_end, std::int64_t label);

// The frame readers' index rule: a negative index counts once from the end; anything
// outside [0, count) is std::out_of_range "Frame index I out of range [0, N)".
std::int64_t resolve_index(std::int64_t index, std::int64_t count);

// runtime_error "Failed to decode blob at index <label>".
[[noreturn]] void throw_decode_error(std::int64_t label);

}  // namespace tessaro
