// File-to-file scrambling: the whole of one file, chunk by chunk, into another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillon {

// Raised where the rule would divide by the length of an empty key; the binding maps it
// to the host's ZeroDivisionError.
class empty_key_error : public std::domain_error {
public:
    empty_key_error() : std::domain_error("empty scrambling key") {}
};

constexpr std::int64_t kDefaultChunkSize = 262144;

// Writes src scrambled from phase 0 into dst (created or truncated), holding one chunk at
// a time. Refused with std::invalid_argument before dst is touched: chunk_size <= 0, and a
// dst that is the same file as src. The source is opened first, so a missing source leaves
// dst alone. An empty key fails at the first non-empty chunk, leaving dst empty.
void xor_file(const std::string& src_path, const std::string& dst_path,
              const std::uint8_t* key, std::size_t k, std::int64_t chunk_size);

}  // namespace quillon
