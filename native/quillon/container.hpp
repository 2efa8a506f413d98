// The .imx container, version 2: an 8-byte header (magic, version, file count), a file
// table of (name length, UTF-8 name, absolute offset, size) records, then the entries.
// All integers are unsigned little-endian. Pure C++: the binding decodes names, parses the
// manifest and maps the faults below to the host's error kinds.
#pragma once

#include "quillon/rawfile.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

inline constexpr std::array<std::uint8_t, 4> kImxMagic = {'I', 'M', 'X', 0};
inline constexpr std::array<std::uint8_t, 4> kOldImxV1Magic = {'V', 'I', 'M', 'X'};
inline constexpr std::uint16_t kImxVersion = 2;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxCount = 65535;    // the 16-bit file count
inline constexpr std::size_t kMaxNameLen = 65535;  // the 16-bit name length

// Sequential reads of model bytes. read() returns fewer than n bytes only at the end.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(std::uint8_t* dst, std::size_t n) = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(std::uint8_t* dst, std::size_t n) override;

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A buffered sequential reader over an open file (a table is many small reads).
class FileSource : public ByteSource {
public:
    explicit FileSource(RawFile& file) : file_(file) {}
    std::size_t read(std::uint8_t* dst, std::size_t n) override;

private:
    RawFile& file_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

struct TableRecord {
    std::string name;  // raw bytes, not yet checked as UTF-8
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

enum class TableFault {
    none,
    too_small,  // fewer than 8 header bytes
    old_magic,  // the retired version-1 container
    bad_magic,
    truncated,  // a record ends before its fields do
};

// What a parse found: every complete record in table order, and where it stopped.
struct Table {
    std::array<std::uint8_t, 4> magic{};
    std::uint16_t version = 0;  // stored, never interpreted
    std::uint16_t count = 0;
    std::vector<TableRecord> records;
    TableFault fault = TableFault::none;
    std::size_t needed = 0;           // truncated: byte width of the field that was cut
    bool has_partial_name = false;    // truncated after the name was read (possibly short)
    std::string partial_name;
};

// Parses header and file table. Never allocates more than the source holds; only the
// source's own errors (vx::os_error) are thrown.
Table parse_table(ByteSource& src);

struct EntryView {
    std::string_view name;  // UTF-8
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Header and whole file table in one buffer, entries laid out back to back in order.
// std::overflow_error when the count or a name length exceeds 16 bits.
std::string build_header_and_table(const std::vector<EntryView>& entries);

// Writes a complete container to output_path without ever leaving it half written: the
// bytes go to a new file beside it, which replaces the target only once complete.
// Errors name output_path.
void write_container(const std::string& output_path, const std::vector<EntryView>& entries);

}  // namespace quillon
