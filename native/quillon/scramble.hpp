// Repeating-key XOR scrambling, header-only so that every module's pure core (tessaro,
// framiq) can use the one routine without linking quillon.
//
// Rule: byte p of a scrambled unit (counted from the unit's own first byte) is XORed
// with key[p mod k]. A block that starts at absolute position `offset` of its unit uses
// key phase offset mod k. The operation is its own inverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon {

// The non-negative key phase of an absolute offset (C++ % truncates toward zero;
// a negative offset must still give 0 ... k-1). k must be > 0.
inline std::size_t key_phase(std::int64_t offset, std::size_t k) {
    const auto kk = static_cast<std::int64_t>(k);
    std::int64_t r = offset % kk;
    if (r < 0) r += kk;
    return static_cast<std::size_t>(r);
}

namespace detail {

// dst = src ^ pat over n bytes, a machine word at a time (the compiler widens this
// further to vector registers). dst may equal src.
inline void xor_run(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* pat,
                    std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t a[4], b[4];
        std::memcpy(a, src + i, 32);
        std::memcpy(b, pat + i, 32);
        a[0] ^= b[0];
        a[1] ^= b[1];
        a[2] ^= b[2];
        a[3] ^= b[3];
        std::memcpy(dst + i, a, 32);
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, src + i, 8);
        std::memcpy(&b, pat + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ pat[i]);
}

// Fills pattern[0, len) with the key rotated to `phase`, repeated.
inline void fill_pattern(std::uint8_t* pattern, std::size_t len, const std::uint8_t* key,
                         std::size_t k, std::size_t phase) {
    for (std::size_t filled = 0, at = phase; filled < len;) {
        std::size_t run = k - at;
        if (run > len - filled) run = len - filled;
        std::memcpy(pattern + filled, key + at, run);
        filled += run;
        at = 0;
    }
}

inline void xor_cached(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                       const std::uint8_t* key, std::size_t k, std::size_t phase) {
    if (n == 0) return;
    constexpr std::size_t kMinRun = 4096;
    if (k >= kMinRun) {
        // A long key is its own pattern: walk it in runs of at least kMinRun bytes.
        std::size_t done = 0;
        std::size_t at = phase;
        while (done < n) {
            std::size_t run = k - at;
            if (run > n - done) run = n - done;
            xor_run(dst + done, src + done, key + at, run);
            done += run;
            at = 0;
        }
        return;
    }
    // A short key is first rotated to the phase and repeated into a pattern of whole key
    // periods, so the main loop is a plain array XOR with no modulo per byte.
    std::uint8_t pattern[2 * kMinRun];
    const std::size_t periods = (kMinRun + k - 1) / k;
    std::size_t plen = periods * k;  // < 2 * kMinRun
    if (plen > n) plen = n;
    fill_pattern(pattern, plen, key, k, phase);
    for (std::size_t done = 0; done < n; done += plen) {
        std::size_t run = n - done < plen ? n - done : plen;
        xor_run(dst + done, src + done, pattern, run);
    }
}

#if defined(__SSE2__)
// For buffers far larger than the caches: aligned stores that bypass the cache, as memcpy
// does at these sizes, so the output is not first read in. Returns false when the
// buffer or key does not suit it.
inline bool xor_uncached(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                         const std::uint8_t* key, std::size_t k, std::size_t phase) {
    constexpr std::size_t kFrom = std::size_t(8) << 20;
    constexpr std::size_t kUnitMax = 4096;  // 16 key periods, a whole number of vectors
    if (n < kFrom || 16 * k > kUnitMax) return false;
    std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15;
    xor_cached(dst, src, head, key, k, phase);
    phase = (phase + head) % k;

    alignas(16) std::uint8_t pattern[2 * kUnitMax];
    const std::size_t unit = 16 * k;
    const std::size_t plen = unit * ((kUnitMax + unit - 1) / unit);  // < 2 * kUnitMax
    fill_pattern(pattern, plen, key, k, phase);
    std::size_t off = head;
    for (; n - off >= plen; off += plen) {
        for (std::size_t i = 0; i < plen; i += 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + off + i));
            __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern + i));
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + off + i), _mm_xor_si128(a, b));
        }
    }
    _mm_sfence();
    xor_cached(dst + off, src + off, n - off, key, k, phase);  // whole periods: same phase
    return true;
}
#endif

}  // namespace detail

// dst[i] = src[i] ^ key[(phase + i) mod k] for i in [0, n). dst may equal src (in place);
// otherwise the two must not overlap. k must be > 0 and phase < k.
inline void xor_stream(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                       const std::uint8_t* key, std::size_t k, std::size_t phase) {
#if defined(__SSE2__)
    if (detail::xor_uncached(dst, src, n, key, k, phase)) return;
#endif
    detail::xor_cached(dst, src, n, key, k, phase);
}

}  // namespace quillon
