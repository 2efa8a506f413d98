/*
 * Reads a blob archive's fixed header and offset index from raw little-endian bytes, and maps an
 * image number to its byte span. parse_header checks the magic, then the version, before it reads
 * the remaining fields, so each failure reports the first thing wrong. parse_index and blob_span
 * then work from the count and offsets these yield, and resolve_index first turns a possibly
 * negative image number into a position.
 */
#include "tessaro/archive_format.hpp"

#include <algorithm>
#include <cstring>

namespace tessaro {
namespace {

[[noreturn]] void throw_unpack(std::uint64_t needed) {
    throw unpack_error("unpack requires a buffer of " + std::to_string(needed) + " bytes");
}

}  // namespace

std::string bytes_repr(const std::uint8_t* data, std::size_t size) {
    // The host picks double quotes only when the bytes hold a single quote and no double.
    bool single = std::memchr(data, '\'', size) != nullptr;
    bool dbl = std::memchr(data, '"', size) != nullptr;
    // The bytes it's hold only a single quote, so they are wrapped in double quotes and the single
    // quote stays bare.
    char quote = (single && !dbl) ? '"' : '\'';
    static const char hex[] = "0123456789abcdef";
    std::string out = "b";
    out += quote;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t c = data[i];
        if (c == static_cast<std::uint8_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

BlobHeader parse_header(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(kBlobMagic) || std::memcmp(data, kBlobMagic, sizeof(kBlobMagic)) != 0) {
        throw std::runtime_error("Invalid blob archive: bad magic " +
                                 bytes_repr(data, std::min<std::size_t>(size, 4)));
    }
    // The magic matched but the version field is cut off; the error still names the full header
    // size.
    if (size < 6) throw_unpack(kBlobHeaderSize);
    BlobHeader h;
    h.version = read_le<std::uint16_t>(data + 4);
    if (h.version != kBlobVersion) {
        throw std::runtime_error("Unsupported blob archive version: " +
                                 std::to_string(h.version));
    }
    if (size < kBlobHeaderSize) throw_unpack(kBlobHeaderSize);
    h.frame_count = read_le<std::uint32_t>(data + 6);
    h.width = read_le<std::uint16_t>(data + 10);
    h.height = read_le<std::uint16_t>(data + 12);
    h.quality = data[14];
    h.data_offset = read_le<std::uint64_t>(data + 16);
    return h;
}

void check_index_size(std::uint32_t count, std::uint64_t available) {
    // The count is widened to 64 bits first, so a large count cannot wrap.
    std::uint64_t needed = static_cast<std::uint64_t>(count) * kIndexEntrySize;
    if (needed > available) throw_unpack(needed);
}

std::vector<std::uint64_t> parse_index(const std::uint8_t* data, std::size_t size,
                                       std::uint32_t count) {
    check_index_size(count, size);
    std::vector<std::uint64_t> offsets(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        offsets[i] = read_le<std::uint64_t>(data + static_cast<std::size_t>(i) * kIndexEntrySize);
    }
    return offsets;
}

BlobSpan blob_span(const std::vector<std::uint64_t>& offsets, std::size_t i,
                   std::uint64_t archive_end, std::uint64_t readable_end, std::int64_t label) {
    std::uint64_t start = offsets.at(i);
    std::uint64_t end = i + 1 < offsets.size() ? offsets[i + 1] : archive_end;
    // Offsets that run backwards mean a corrupt index, reported under the caller's label.
    if (end < start) throw_decode_error(label);
    BlobSpan span;
    span.end = std::min(end, readable_end);
    // Both ends are clipped to readable_end, and start never passes end: offsets {100, 250} with
    // readable_end 200 give blob 0 the span 100 to 200, and blob 1, which ends at archive_end, an
    // empty span at 200.
    span.start = std::min(start, span.end);
    return span;
}

std::int64_t resolve_index(std::int64_t index, std::int64_t count) {
    if (index < 0) index += count;
    // With count 5, index -1 becomes 4; -6 becomes -1 and fails, and the message shows the
    // adjusted -1, not -6.
    if (index < 0 || index >= count) {
        throw std::out_of_range("Frame index " + std::to_string(index) + " out of range [0, " +
                                std::to_string(count) + ")");
    }
    return index;
}

void throw_decode_error(std::int64_t label) {
    throw std::runtime_error("Failed to decode blob at index " + std::to_string(label));
}

}  // namespace tessaro
