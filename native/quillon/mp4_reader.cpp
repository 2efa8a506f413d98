#include "quillon/mp4_reader.hpp"

#include "common/errors.hpp"
#include "quillon/rawfile.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace quillon {

namespace {

// A keyframe seek that fails or lands past its target is tried from at most this many
// keyframes, each earlier than the last, before the reader rewinds to the start.
constexpr int kSeekRetries = 4;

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
                     std::int64_t frame_count, bool cache_frames, int decoder_threads) {
    if (base_offset > 0 || file_size > 0)
        input_ = std::make_unique<VideoInput>(read_file_range(path, base_offset, file_size), path,
                                              decoder_threads);
    else
        input_ = std::make_unique<VideoInput>(path, decoder_threads);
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
    table_ = input_->scan_frames();
    if (table_.usable()) listed_frames_ = table_.size();
    if (frame_count > 0) {
        frame_count_ = frame_count;
    } else if (table_.usable()) {
        frame_count_ = table_.size();
    } else {
        std::int64_t n = 0;
        while (input_->next_frame(work_.get())) {
            av_frame_unref(work_.get());
            ++n;
        }
        frame_count_ = n;
        input_->rewind();
    }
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
    run_key_ = 0;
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
            return served_image_->copy();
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
    // Far ahead, a keyframe past the decoder's next frame skips decoding everything in
    // between.
    if (decoder_idx_ < 0 || target <= decoder_idx_ ||
        (table_.usable() && table_.keyframe_at_or_before(target) > decoder_idx_ + 1))
        reposition(target, target);
    for (;;) {
        std::int64_t idx = -1;
        while (decoder_idx_ < target && (idx = step()) >= 0 && idx <= target) take_decoded(idx);
        if (decoder_idx_ == target) return;
        av_frame_unref(work_.get());
        if (!table_.usable() || target >= table_.size()) {
            at_end_ = true;
            throw std::out_of_range(frame_index_message(target, frame_count_));
        }
        // The container holds the frame but the decoder skipped it. After a seek some
        // decoders drop frames that follow the keyframe: start further back. From the
        // start, the table lists a frame that decoding never yields: count instead.
        if (run_key_ > 0)
            reposition(target, run_key_ - 1);
        else
            distrust_table();
    }
}

std::int64_t Mp4Reader::step() {
    const std::int64_t next = decoder_idx_ + 1;
    if (!input_->next_frame(work_.get())) return -1;
    if (!table_.usable()) return next;
    const std::int64_t idx = table_.index_of(frame_pts(work_.get()));
    if (idx >= 0) return idx;
    // A frame the table does not know: count from the start from now on.
    distrust_table();
    for (std::int64_t i = 0; i <= next; ++i)
        if (!input_->next_frame(work_.get())) return -1;
    return next;
}

void Mp4Reader::reposition(std::int64_t target, std::int64_t last_key) {
    std::int64_t key = table_.usable() && target > 0 ? table_.keyframe_at_or_before(last_key) : -1;
    for (int attempt = 0; key > 0 && attempt < kSeekRetries && table_.usable(); ++attempt) {
        if (seek_to_keyframe(key, target)) return;
        key = table_.keyframe_at_or_before(key - 1);
    }
    // Frame 0, no keyframe to start from, or seeks that fail: decode from the start.
    restart_at_zero();
}

bool Mp4Reader::seek_to_keyframe(std::int64_t key, std::int64_t target) {
    clear_served();
    at_end_ = false;
    decoder_idx_ = -1;
    run_key_ = key;
    try {
        input_->seek(table_.pts(key));
    } catch (const std::runtime_error&) {
        return false;
    }
    while (input_->next_frame(work_.get())) {
        const std::int64_t idx = table_.index_of(frame_pts(work_.get()));
        if (idx < 0) {
            distrust_table();
            return false;
        }
        // Frames shown before the keyframe may refer to frames the seek skipped.
        if (idx < key) continue;
        if (idx > target) break;
        take_decoded(idx);
        return true;
    }
    av_frame_unref(work_.get());
    return false;
}

void Mp4Reader::distrust_table() {
    table_ = FrameTable();
    // Frames numbered by the table after a seek may carry another frame's index.
    cache_.clear();
    recent_.clear();
    restart_at_zero();
}

void Mp4Reader::take_decoded(std::int64_t idx) {
    decoder_idx_ = idx;
    served_idx_ = idx;
    if (cache_frames_) {
        auto image = std::make_shared<PagedImage>(work_->width, work_->height);
        converter_.convert_into(work_.get(), image->data());
        served_image_ = image;
        cache_[idx] = std::move(image);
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
    if (served_image_) return served_image_->copy();
    return converter_.convert(served_frame_.get());
}

std::pair<std::int64_t, BgrImage> Mp4Reader::get_next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (at_end_) restart_at_zero();
    std::int64_t idx = step();
    if (idx < 0) {
        // After the last frame the stream really holds: frame 0 again.
        restart_at_zero();
        idx = step();
        if (idx < 0) throw std::runtime_error("video has no frames");
    }
    // get_next neither reads nor fills the cache.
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
