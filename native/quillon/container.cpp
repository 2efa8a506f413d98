/*
 * Reads and writes the IMX container. parse_table takes the 8-byte header and then each table
 * record through a ByteSource, which copies either from a memory block or from a RawFile refilled
 * 64 KiB at a time. build_header_and_table lays out the header and the table with each entry's
 * absolute offset. write_container writes those bytes and the entry data to a uniquely named
 * temporary file beside the target, syncs it and renames it over the target. All integers are
 * little-endian.
 */
#include "quillon/container.hpp"

#include "common/errors.hpp"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

// Table reads are 2 or 16 bytes each, so FileSource refills in chunks of this size instead of
// reading the file once per field.
constexpr std::size_t kFileBuffer = 64 * 1024;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Shifts from the last byte down, so p[0] ends as the least significant byte: bytes 01 02
    // followed by six zeros give 0x0201.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Only the low 16 bits are written, so callers must check counts and name lengths against 65535
// first.
void put16(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::size_t MemorySource::read(std::uint8_t* dst, std::size_t n) {
    // pos_ never passes size_, so this subtraction cannot wrap, and every read at the end returns
    // 0.
    std::size_t take = std::min(n, size_ - pos_);
    if (take) std::memcpy(dst, data_ + pos_, take);
    pos_ += take;
    return take;
}

std::size_t FileSource::read(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (pos_ == buf_.size()) {
            if (eof_) break;
            buf_.resize(kFileBuffer);
            std::size_t got = file_.read(buf_.data(), buf_.size());
            buf_.resize(got);
            pos_ = 0;
            // A 70 KiB file gives 64 KiB on the first refill and 6 KiB on the second, which sets
            // eof_, so the file is not read again once it has ended.
            if (got < kFileBuffer) eof_ = true;
            // An empty refill leaves nothing to copy, and breaking here stops the loop from
            // spinning on it.
            if (got == 0) break;
        }
        std::size_t take = std::min(n - done, buf_.size() - pos_);
        std::memcpy(dst + done, buf_.data() + pos_, take);
        pos_ += take;
        done += take;
    }
    return done;
}

Table parse_table(ByteSource& src) {
    Table t;
    std::uint8_t header[kHeaderSize];
    if (src.read(header, kHeaderSize) < kHeaderSize) {
        t.fault = TableFault::too_small;
        return t;
    }
    std::memcpy(t.magic.data(), header, 4);
    if (t.magic != kImxMagic) {
        t.fault = t.magic == kOldImxV1Magic ? TableFault::old_magic : TableFault::bad_magic;
        return t;
    }
    t.version = le16(header + 4);
    t.count = le16(header + 6);

    // Records are read one at a time against the source, so a large claimed count over short data
    // ends in truncated without reserving space ahead of time.
    for (std::size_t i = 0; i < t.count; ++i) {
        std::uint8_t field[16];
        if (src.read(field, 2) < 2) {
            t.fault = TableFault::truncated;
            t.needed = 2;
            return t;
        }
        TableRecord rec;
        rec.name.resize(le16(field));  // at most 65535 bytes, whatever the file claims
        // Shrinks the name to what the source actually delivered, so a cut name stays short
        // instead of being padded with zero bytes.
        rec.name.resize(src.read(reinterpret_cast<std::uint8_t*>(rec.name.data()), rec.name.size()));
        // After a cut name this read also comes up short, so the fault reports the 16-byte field
        // and keeps the partial name.
        if (src.read(field, 16) < 16) {
            t.fault = TableFault::truncated;
            t.needed = 16;
            t.has_partial_name = true;
            t.partial_name = std::move(rec.name);
            return t;
        }
        rec.offset = le64(field);
        rec.size = le64(field + 8);
        t.records.push_back(std::move(rec));
    }
    return t;
}

std::string build_header_and_table(const std::vector<EntryView>& entries) {
    // Both limits are checked before any output is built, because put16 keeps only 16 bits.
    if (entries.size() > kMaxCount) throw std::overflow_error("too many entries for an IMX container");
    std::size_t table_size = 0;
    for (const auto& e : entries) {
        if (e.name.size() > kMaxNameLen) throw std::overflow_error("entry name longer than 65535 bytes");
        // Each record is a 2-byte length, the name, an 8-byte offset and an 8-byte size, which is
        // 18 bytes plus the name.
        table_size += 18 + e.name.size();
    }
    std::string out;
    out.reserve(kHeaderSize + table_size);
    out.append(reinterpret_cast<const char*>(kImxMagic.data()), kImxMagic.size());
    put16(out, kImxVersion);
    put16(out, entries.size());
    // Data starts right after the table. For entries "a" (10 bytes) and "bc" (5 bytes), the table
    // is 19 + 20 = 39 bytes, so the offsets are 47 and 57.
    std::uint64_t offset = kHeaderSize + table_size;
    for (const auto& e : entries) {
        put16(out, e.name.size());
        out.append(e.name.data(), e.name.size());
        put64(out, offset);
        put64(out, e.size);
        offset += e.size;
    }
    return out;
}

namespace {

// Removes the temporary file unless it was moved into place.
struct TempGuard {
    std::string path;
    bool armed = true;
    ~TempGuard() {
        if (armed) ::unlink(path.c_str());
    }
};

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                             (static_cast<std::uint64_t>(::getpid()) << 32)};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

void write_body(RawFile& out, const std::string& head, const std::vector<EntryView>& entries) {
    out.write_all(head.data(), head.size());
    for (const auto& e : entries) out.write_all(e.data, e.size);
}

}  // namespace

void write_container(const std::string& output_path, const std::vector<EntryView>& entries) {
    std::string head = build_header_and_table(entries);

    // Writing through a symbolic link replaces the file it points to, as opening it would.
    std::string target = output_path;
    struct stat st;
    // If realpath fails, target stays the link path, and rename then replaces the link itself.
    if (::lstat(output_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(output_path.c_str(), resolved)) target = resolved;
    }
    // From here on, st holds the target's metadata, which fchown and fchmod reuse below.
    bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) throw vx::os_error(EISDIR, output_path);
    if (existed && !S_ISREG(st.st_mode)) {
        // A device or pipe holds no stored file to protect, and must not be replaced.
        RawFile out = RawFile::open_write(output_path);
        write_body(out, head, entries);
        out.close();
        return;
    }

    std::string::size_type slash = target.rfind('/');
    // dir keeps its trailing slash, so it joins directly with the temporary name. Without a slash,
    // the file goes in the current directory.
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Even at 64 bytes of base, the temporary name is at most 86 characters: a dot, the base, a
    // dot, 16 hex digits and ".tmp".
    base = base.substr(0, 64);  // the temporary name must stay within the name limit

    RawFile out;
    TempGuard temp;
    for (int attempt = 0;; ++attempt) {
        temp.path = dir + "." + base + "." + random_suffix() + ".tmp";
        try {
            out = RawFile::create_new(temp.path, output_path);
            break;
        } catch (const vx::os_error& e) {
            // Only a name collision is retried, with up to 17 attempts in all.
            if (e.err() != EEXIST || attempt >= 16) {
                temp.armed = false;  // nothing was created
                throw;
            }
        }
    }
    if (existed) {
        // The replacement keeps the old file's owner and mode where this process may set
        // them; where it may not, it keeps the defaults of a new file.
        if (::fchown(out.fd(), st.st_uid, st.st_gid) != 0) {
        }
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
        // bits.
        if (::fchmod(out.fd(), st.st_mode & 07777) != 0) {
        }
    }

    write_body(out, head, entries);
    // Syncing before the rename means the target name points at data already on disk.
    out.sync();
    out.close();
    // While the guard is still armed, a failed rename leaves the temporary file to be unlinked.
    if (::rename(temp.path.c_str(), target.c_str()) != 0) throw vx::os_error(errno, output_path);
    temp.armed = false;
}

}  // namespace quillon
