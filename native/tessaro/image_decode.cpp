#include "tessaro/image_decode.hpp"

#include "tessaro/archive_format.hpp"

#include <opencv2/imgcodecs.hpp>

#include <climits>
#include <vector>

namespace tessaro {

cv::Mat decode_still(const std::uint8_t* data, std::size_t size, std::int64_t label) {
    // imdecode asserts on an empty buffer instead of returning an empty image.
    if (size == 0 || size > static_cast<std::size_t>(INT_MAX)) throw_decode_error(label);
    cv::Mat buf(1, static_cast<int>(size), CV_8UC1, const_cast<std::uint8_t*>(data));
    cv::Mat img;
    try {
        img = cv::imdecode(buf, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        throw_decode_error(label);
    }
    if (img.empty() || img.type() != CV_8UC3) throw_decode_error(label);
    if (!img.isContinuous()) img = img.clone();
    return img;
}

cv::Mat read_still(const BlobArchive& archive, std::size_t i, std::int64_t label) {
    BlobSpan span = archive.span(i, label);
    if (archive.preloaded()) {
        return decode_still(archive.preloaded_data().data() + (span.start - archive.preload_base()),
                            static_cast<std::size_t>(span.size()), label);
    }
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(span.size()));
    blob.resize(archive.read(span, blob.data()));
    return decode_still(blob.data(), blob.size(), label);
}

}  // namespace tessaro
