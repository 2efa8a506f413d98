/*
 * Opens a plain or scrambled video and serves its frames in two ways. open_video either hands the
 * path straight to VideoInput, or reads the whole file into memory, runs xor_stream over it in
 * place from phase 0 and hands VideoInput the bytes. VideoFrames decodes every frame in its
 * constructor and keeps the BGR images. FrameStream decodes one frame per call, counts frames
 * against its limit, and drops its input at the end or on an error, after which next() only
 * returns nothing.
 */
#include "quillon/video_reader.hpp"

#include "quillon/mp4_reader.hpp"
#include "quillon/rawfile.hpp"
#include "quillon/scramble.hpp"
#include "common/on_failure.hpp"

#include <stdexcept>
#include <utility>

namespace quillon {

bool is_scrambled_path(const std::string& path) {
    static const std::string suffix = ".vxtensor";
    // The size test comes first, so a path shorter than the suffix never reaches the unsigned
    // subtraction.
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::unique_ptr<VideoInput> open_video(const std::string& path, bool scrambled,
                                       const std::vector<std::uint8_t>& key) {
    if (!scrambled) return std::make_unique<VideoInput>(path);
    // Refused before the file is opened.
    if (key.empty()) throw std::invalid_argument("empty scrambling key");
    std::vector<std::uint8_t> bytes;
    {
        RawFile file = RawFile::open_read(path);
        bytes.resize(static_cast<std::size_t>(file.size()));
        // Shrinks to what was actually read, so a short read leaves no unread zero bytes to
        // decode.
        bytes.resize(file.read(bytes.data(), bytes.size()));
    }
    // Phase 0 is the phase xor_file starts from.
    xor_stream(bytes.data(), bytes.data(), bytes.size(), key.data(), key.size(), 0);
    return std::make_unique<VideoInput>(std::move(bytes), path);
}

VideoFrames::VideoFrames(const std::string& path, bool scrambled,
                         const std::vector<std::uint8_t>& key)
    : input_(open_video(path, scrambled, key)) {
    width_ = input_->width();
    height_ = input_->height();
    FramePtr frame = make_frame();
    BgrConverter converter;
    while (input_->next_frame(frame.get())) {
        frames_.push_back(converter.convert(frame.get()));
        // Unref after each conversion, so the next decode reuses an empty frame.
        av_frame_unref(frame.get());
    }
}

BgrImage VideoFrames::get(std::int64_t index) const {
    const std::int64_t count = size();
    if (index < 0) index += count;
    // A negative index is shifted once: with 10 frames, -3 becomes 7, but -11 becomes -1 and is
    // refused.
    if (index < 0 || index >= count) throw std::out_of_range(frame_index_message(index, count));
    return frames_[static_cast<std::size_t>(index)].clone();
}

FrameStream::FrameStream(const std::string& path, bool scrambled,
                         const std::vector<std::uint8_t>& key, std::int64_t max_frames)
    : input_(open_video(path, scrambled, key)), frame_(make_frame()), max_frames_(max_frames) {}

std::optional<BgrImage> FrameStream::next() {
    // A closed stream returns nothing on every later call.
    if (!input_) return std::nullopt;
    return vx::on_failure(
        [&]() -> std::optional<BgrImage> {
            // The limit is tested after the decode, so a limit of 0 still opens and decodes.
            if (!input_->next_frame(frame_.get()) || (max_frames_ >= 0 && count_ >= max_frames_)) {
                close();
                return std::nullopt;
            }
            BgrImage img = converter_.convert(frame_.get());
            av_frame_unref(frame_.get());
            ++count_;
            return img;
        },
        [&]() -> std::optional<BgrImage> {
            close();
            // Closes the input first, so a stream that failed also answers nothing from then on.
            throw;
        });
}

}  // namespace quillon
