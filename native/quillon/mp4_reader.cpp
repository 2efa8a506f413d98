#include "quillon/mp4_reader.hpp"

#include "common/errors.hpp"
#include "quillon/rawfile.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>


namespace quillon {

namespace {

// Keyframe seeks that land past the target are retried this many times, further
// back each time, before the reader rewinds to the start instead.
constexpr int kSeekRetries = 6;

}  // namespace

std::string frame_index_message(std::int64_t index, std::int64_t count) {
    return "Frame index " + std::to_string(index) + " out of range [0, " +
           std::to_string(count) + ")";
}

std::vector<std::uint8_t> read_file_range(const std::string& path, std::int64_t base_offset,
                                          std::int64_t file_size) {
    RawFile file = RawFile::open_read(path);
    if (base_offset < 0) throw vx::os_error(EINVAL, path);  // as a seek before the start
    // The range is clamped to what the file holds: nothing is allocated beyond it.
    const auto total = static_cast<std::int64_t>(file.size());
    const std::int64_t start = std::min(base_offset, total);
    std::int64_t length = total - start;
    if (file_size > 0) length = std::min(length, file_size);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    bytes.resize(file.pread(bytes.data(), bytes.size(), static_cast<std::uint64_t>(start)));
    return bytes;
}

Mp4Reader::Mp4Reader(const std::string& path, std::int64_t base_offset, std::int64_t file_size,
                     std::int64_t frame_count, bool cache_frames) {
    if (base_offset > 0 || file_size > 0)
        input_ = std::make_unique<VideoInput>(read_file_range(path, base_offset, file_size), path);
    else
        input_ = std::make_unique<VideoInput>(path);
    init(frame_count, cache_frames);
}

Mp4Reader::Mp4Reader(std::vector<std::uint8_t> bytes, std::int64_t frame_count) {
    input_ = std::make_unique<VideoInput>(std::move(bytes));
    init(frame_count, false);
}

void Mp4Reader::init(std::int64_t frame_count, bool cache_frames) {
    work_ = make_frame();
    served_frame_ = make_frame();
    width_ = input_->width();
    height_ = input_->height();
    if (frame_count > 0) {
        frame_count_ = frame_count;
    } else {
        std::int64_t n = 0;
        while (input_->next_frame(work_.get())) {
            av_frame_unref(work_.get());
            ++n;
        }
        frame_count_ = n;
    }
    input_->rewind();
    const std::int64_t frame_bytes = std::int64_t(width_) * height_ * 3;
    cache_frames_ = cache_frames && frame_bytes > 0 &&
                    frame_count_ <= kMaxCacheBytes / frame_bytes;
}

void Mp4Reader::clear_served() {
    served_idx_ = -1;
    served_image_.reset();
    av_frame_unref(served_frame_.get());
}

void Mp4Reader::restart_at_zero() {
    input_->rewind();
    decoder_idx_ = -1;
    clear_served();
    at_end_ = false;
}

BgrImage Mp4Reader::get(std::int64_t index) {
    if (index < 0) index += frame_count_;
    if (index < 0 || index >= frame_count_)
        throw std::out_of_range(frame_index_message(index, frame_count_));
    std::lock_guard<std::mutex> lock(mutex_);
    if (index == served_idx_ && (served_image_ || served_frame_->buf[0])) return render_served();
    if (cache_frames_) {
        auto hit = cache_.find(index);
        if (hit != cache_.end()) {
            // The decoder stays where it is; only the served frame changes.
            served_image_ = hit->second;
            av_frame_unref(served_frame_.get());
            served_idx_ = index;
            return served_image_->clone();
        }
    }
    if (!cache_frames_ && index < decoder_idx_ && serve_recent(index)) return render_served();
    advance_to(index);
    return render_served();
}

bool Mp4Reader::serve_recent(std::int64_t index) {
    for (const auto& [idx, frame] : recent_) {
        if (idx != index) continue;
        served_image_.reset();
        av_frame_unref(served_frame_.get());
        if (av_frame_ref(served_frame_.get(), frame.get()) < 0) return false;
        served_idx_ = index;
        return true;
    }
    return false;
}

void Mp4Reader::advance_to(std::int64_t target) {
    if (decoder_idx_ < 0 || target <= decoder_idx_ || keyframe_between(decoder_idx_, target))
        reposition(target);
    while (decoder_idx_ < target) {
        if (!input_->next_frame(work_.get())) {
            at_end_ = true;
            throw std::out_of_range(frame_index_message(target, frame_count_));
        }
        take_decoded(decoder_idx_ + 1);
    }
}

bool Mp4Reader::keyframe_between(std::int64_t from, std::int64_t target) const {
    // Far ahead: when a keyframe lies past the decoder's frame, seeking to it skips
    // decoding every frame in between. Next-frame requests never look.
    if (target - from < 2) return false;
    const double fps = input_->fps();
    const double tb = input_->time_base();
    if (fps <= 0.0 || tb <= 0.0) return false;
    const std::int64_t start = input_->start_time();
    const auto ticks = [&](std::int64_t idx) {
        return start + static_cast<std::int64_t>((double(idx) / fps) / tb);
    };
    const std::int64_t key = input_->keyframe_at_or_before(ticks(target));
    return key != AV_NOPTS_VALUE && key > ticks(from + 1);
}

void Mp4Reader::reposition(std::int64_t target) {
    const double fps = input_->fps();
    const double tb = input_->time_base();
    if (target == 0 || fps <= 0.0 || tb <= 0.0) {
        // Frame 0, or a stream without timing: decode forward from the start.
        restart_at_zero();
        return;
    }
    const std::int64_t start = input_->start_time();
    const auto frame_ticks = static_cast<std::int64_t>(std::max(1.0, 1.0 / fps / tb));
    std::int64_t ts = start + static_cast<std::int64_t>((double(target) / fps) / tb);
    std::int64_t back = frame_ticks;
    for (int attempt = 0; attempt <= kSeekRetries && ts > start; ++attempt) {
        clear_served();
        at_end_ = false;
        decoder_idx_ = -1;
        try {
            input_->seek(ts);
        } catch (const std::runtime_error&) {
            break;  // the demuxer cannot seek there: decode from the start instead
        }
        if (!input_->next_frame(work_.get())) break;
        const std::int64_t pts = work_->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) break;
        // Frames are numbered from the stream's own start time.
        const double idx = std::nearbyint((double(pts - start) * tb) * fps);
        if (idx >= 0 && idx <= double(target)) {
            take_decoded(static_cast<std::int64_t>(idx));
            return;
        }
        if (idx < 0) break;
        // The keyframe lies past the target (B-frame delay, rounding): look further back.
        back = std::max(back, static_cast<std::int64_t>(idx - double(target) + 1) * frame_ticks);
        ts -= back;
        back *= 2;
    }
    av_frame_unref(work_.get());
    restart_at_zero();
}

void Mp4Reader::take_decoded(std::int64_t idx) {
    decoder_idx_ = idx;
    served_idx_ = idx;
    if (cache_frames_) {
        served_image_ = std::make_shared<const BgrImage>(converter_.convert(work_.get()));
        cache_[idx] = served_image_;
        av_frame_unref(work_.get());
        av_frame_unref(served_frame_.get());
    } else {
        // Converted only if it is served: frames passed over on the way cost no conversion.
        served_image_.reset();
        av_frame_unref(served_frame_.get());
        av_frame_move_ref(served_frame_.get(), work_.get());
        remember(idx, served_frame_.get());
    }
}

void Mp4Reader::remember(std::int64_t idx, const AVFrame* frame) {
    // A frame decoded again after a seek replaces its older copy.
    recent_.erase(std::remove_if(recent_.begin(), recent_.end(),
                                 [idx](const auto& kept) { return kept.first == idx; }),
                  recent_.end());
    FramePtr ref = make_frame();
    if (av_frame_ref(ref.get(), frame) < 0) return;  // only an optimisation: skip it
    recent_.emplace_back(idx, std::move(ref));
    if (recent_.size() > kRecentFrames) recent_.pop_front();
}

BgrImage Mp4Reader::render_served() {
    if (served_image_) return served_image_->clone();
    return converter_.convert(served_frame_.get());
}

std::pair<std::int64_t, BgrImage> Mp4Reader::get_next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (at_end_) restart_at_zero();
    if (!input_->next_frame(work_.get())) {
        // After the last frame the stream really holds: frame 0 again.
        restart_at_zero();
        if (!input_->next_frame(work_.get())) throw std::runtime_error("video has no frames");
    }
    // get_next neither reads nor fills the cache.
    const std::int64_t idx = decoder_idx_ + 1;
    decoder_idx_ = idx;
    served_idx_ = idx;
    served_image_.reset();
    av_frame_unref(served_frame_.get());
    av_frame_move_ref(served_frame_.get(), work_.get());
    remember(idx, served_frame_.get());
    return {idx, converter_.convert(served_frame_.get())};
}

void Mp4Reader::seek_to_start() {
    std::lock_guard<std::mutex> lock(mutex_);
    restart_at_zero();
}

}  // namespace quillon
