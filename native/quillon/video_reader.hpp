// Whole-video decoding, plain or scrambled (".vxtensor", unscrambled whole into memory):
// VideoFrames decodes every frame once and serves copies; FrameStream hands out one
// frame at a time.
#pragma once

#include "quillon/ffmpeg_util.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// True when the path names a scrambled data file (exact, case-sensitive suffix).
bool is_scrambled_path(const std::string& path);

// Opens a video file; a scrambled one is read whole and unscrambled from phase 0 with
// `key` (which must not be empty) and decoded from memory.
std::unique_ptr<VideoInput> open_video(const std::string& path, bool scrambled,
                                       const std::vector<std::uint8_t>& key);

class VideoFrames {
public:
    VideoFrames(const std::string& path, bool scrambled, const std::vector<std::uint8_t>& key);

    int width() const { return width_; }
    int height() const { return height_; }
    std::int64_t size() const { return static_cast<std::int64_t>(frames_.size()); }
    // A copy of frame `index` (a negative index counts once from the end).
    BgrImage get(std::int64_t index) const;
    // Releases the decoder; the frames stay.
    void close() { input_.reset(); }

private:
    std::unique_ptr<VideoInput> input_;
    int width_ = 0;
    int height_ = 0;
    std::vector<BgrImage> frames_;
};

class FrameStream {
public:
    // max_frames < 0: no limit.
    FrameStream(const std::string& path, bool scrambled, const std::vector<std::uint8_t>& key,
                std::int64_t max_frames);

    // The next frame, or nothing once the stream ended or the limit was reached (the
    // decoder is then closed).
    std::optional<BgrImage> next();
    void close() { input_.reset(); }

private:
    std::unique_ptr<VideoInput> input_;
    FramePtr frame_;
    BgrConverter converter_;
    std::int64_t max_frames_;
    std::int64_t count_ = 0;
};

}  // namespace quillon
