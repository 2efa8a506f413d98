/*
 * Decodes one blob into a continuous 8-bit, 3-channel image. The dimensions its header states are
 * first checked against the blob's byte size through vx::image_size_justified, before OpenCV
 * allocates anything. read_still decodes straight from a preloaded archive's buffer, or otherwise
 * copies the blob out through BlobArchive::read first. Every failure goes through
 * throw_decode_error with the caller's label.
 */
#include "tessaro/image_decode.hpp"

#include "common/image_budget.hpp"
#include "tessaro/archive_format.hpp"

#include <opencv2/imgcodecs.hpp>

#include <climits>
#include <cstring>
#include <vector>

namespace tessaro {

namespace {

struct Dimensions {
    std::uint32_t width = 0, height = 0;
};

// Big-endian over n bytes: {0x01, 0x02} gives 0x0102, which is 258.
std::uint32_t read_be(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The size a WebP, PNG or JPEG header states, read before OpenCV allocates the image;
// zero for another format or a header too short to say.
Dimensions stated_dimensions(const std::uint8_t* d, std::size_t n) {
    // Each branch checks the length before reading at fixed offsets. A RIFF/WEBP signature with
    // another chunk name fails the later checks too and yields zero.
    if (n >= 32 && !std::memcmp(d, "RIFF", 4) && !std::memcmp(d + 8, "WEBP", 4)) {
        auto u16 = [&](std::size_t at) { return read_le<std::uint16_t>(d + at) & 0x3fffu; };
        auto u24 = [&](std::size_t at) { return (read_le<std::uint32_t>(d + at) & 0xffffffu) + 1; };
        if (!std::memcmp(d + 12, "VP8 ", 4)) return {u16(26), u16(28)};
        if (!std::memcmp(d + 12, "VP8L", 4)) {
            const std::uint32_t bits = read_le<std::uint32_t>(d + 21);
            return {(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
        }
        if (!std::memcmp(d + 12, "VP8X", 4)) return {u24(24), u24(27)};
    }
    if (n >= 24 && !std::memcmp(d, "\x89PNG\r\n\x1a\n", 8))
        return {read_be(d + 16, 4), read_be(d + 20, 4)};
    if (n >= 4 && d[0] == 0xFF && d[1] == 0xD8) {
        // Marker segments up to the first frame header (SOF0-SOF15 but DHT, JPG, DAC).
        for (std::size_t i = 2; i + 9 <= n && d[i] == 0xFF;) {
            const std::uint8_t m = d[i + 1];
            if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
                return {read_be(d + i + 7, 2), read_be(d + i + 5, 2)};
            i += 2 + read_be(d + i + 2, 2);
        }
    }
    return {};
}

}  // namespace

cv::Mat decode_still(const std::uint8_t* data, std::size_t size, std::int64_t label) {
    // imdecode asserts on an empty buffer instead of returning an empty image.
    if (size == 0 || size > static_cast<std::size_t>(INT_MAX)) throw_decode_error(label);
    const Dimensions stated = stated_dimensions(data, size);
    // The 3 is the channel count of the colour decode requested below.
    if (!vx::image_size_justified(stated.width, stated.height, 3, size)) throw_decode_error(label);
    // Wraps the bytes without copying. The const_cast is needed only because cv::Mat takes a
    // non-const pointer.
    cv::Mat buf(1, static_cast<int>(size), CV_8UC1, const_cast<std::uint8_t*>(data));
    cv::Mat img;
    try {
        img = cv::imdecode(buf, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        throw_decode_error(label);
    }
    if (img.empty() || img.type() != CV_8UC3) throw_decode_error(label);
    // Cloning gives the continuous storage that callers rely on.
    if (!img.isContinuous()) img = img.clone();
    return img;
}

cv::Mat read_still(const BlobArchive& archive, std::size_t i, std::int64_t label) {
    BlobSpan span = archive.span(i, label);
    // Decodes in place from the preload buffer, at the blob's offset from the buffer's base, with
    // no copy.
    if (archive.preloaded()) {
        return decode_still(archive.preloaded_data().data() + (span.start - archive.preload_base()),
                            static_cast<std::size_t>(span.size()), label);
    }
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(span.size()));
    blob.resize(archive.read(span, blob.data()));
    return decode_still(blob.data(), blob.size(), label);
}

}  // namespace tessaro
