// libFuzzer target: the MP4 frame reader over bytes in memory. Input: one byte whose low
// four bits are the frame count handed to the reader (0: count by decoding), then the MP4.
// Frames are requested forwards, backwards, past a short stream's end and in a loop.
#include "quillon/mp4_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

using quillon::Mp4Reader;

namespace {

template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::int64_t count = data[0] & 0x0f;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    try {
        Mp4Reader r(std::move(bytes), count);
        const std::int64_t n = r.frame_count();
        if (n < 0) std::abort();
        auto check = [&](const quillon::BgrImage& img) {
            if (img.width != r.width() && img.width <= 0) std::abort();
            if (img.bytes() && !img.data) std::abort();
        };
        for (std::int64_t i : {std::int64_t(0), n - 1, n / 2, std::int64_t(1), std::int64_t(-1)})
            quietly([&] { check(r.get(i)); });
        for (int k = 0; k < 3; ++k) quietly([&] { check(r.get_next().second); });
        quietly([&] { r.seek_to_start(); });
        quietly([&] { check(r.get_next().second); });
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
