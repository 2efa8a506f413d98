// Random-access frame reader over one MP4 (a file, a byte range of a file, or bytes
// in memory). One decoder, one position: forward requests decode on, backward ones
// seek to a keyframe; an optional cache keeps every decoded frame by index.
//
// Frame k is the k-th frame in presentation order, whatever the timing: a decoded frame
// is numbered by looking its timestamp up in the table of every frame's timestamp read
// from the container when it opens. Where that table cannot describe every frame, frames
// are counted from the start instead, and the reader never seeks.
//
// The decoder's position (the index of the frame it produced last) is kept apart from
// the frame last served, so that cache hits never shift the numbering of later frames.
#pragma once

#include "quillon/ffmpeg_util.hpp"

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon {

// Decoded frames kept behind the decoder's position, so that requests arriving slightly
// out of order (several threads blending neighbouring frames) need no keyframe seek.
constexpr std::size_t kRecentFrames = 8;

// Caching is granted only when every frame of the video fits in this many bytes.
constexpr std::int64_t kMaxCacheBytes = std::int64_t(1) << 30;

// The text of the index error shared by every frame reader.
std::string frame_index_message(std::int64_t index, std::int64_t count);

// Reads [base_offset, base_offset + file_size) of a file (to the end when file_size
// <= 0), clamped to what the file holds. A negative base_offset fails as a seek does.
std::vector<std::uint8_t> read_file_range(const std::string& path, std::int64_t base_offset,
                                          std::int64_t file_size);

class Mp4Reader {
public:
    // A file decoded in place (base_offset <= 0 and file_size <= 0) or a byte range of
    // it read into memory once. frame_count <= 0: the number of frames the container
    // lists, or, when its index misses frames, the number that decoding yields.
    // decoder_threads: 0 lets the decoder choose its threads; a host serving many
    // streams gives 1 or 2 (the frames are the same).
    Mp4Reader(const std::string& path, std::int64_t base_offset, std::int64_t file_size,
              std::int64_t frame_count, bool cache_frames, int decoder_threads = 0);
    // Bytes in memory; never caches.
    Mp4Reader(std::vector<std::uint8_t> bytes, std::int64_t frame_count);

    int width() const { return width_; }
    int height() const { return height_; }
    std::int64_t frame_count() const { return frame_count_; }
    // The frames the container's index lists for the stream, or -1 when the index
    // misses frames: what the video holds, known without decoding.
    std::int64_t listed_frames() const { return listed_frames_; }
    bool cache_frames() const { return cache_frames_; }
    bool at_end() const { return at_end_.load(); }
    std::int64_t current_index() const { return served_idx_.load(); }

    // A new image of frame `index` (a negative index counts once from the end).
    // std::out_of_range for an index outside [0, frame_count).
    BgrImage get(std::int64_t index);
    // The frame after the decoder's position, wrapping to frame 0 after the last.
    std::pair<std::int64_t, BgrImage> get_next();
    void seek_to_start();

private:
    void init(std::int64_t frame_count, bool cache_frames);
    void clear_served();
    void restart_at_zero();
    // Moves the decoder (and the served frame) to target; the caller holds mutex_.
    void advance_to(std::int64_t target);
    // Decodes the frame after the decoder's position into work_: its index, or -1 at
    // the end of the stream.
    std::int64_t step();
    // Restarts decoding for `target` from the last keyframe at or before `last_key`
    // (from the start when there is none).
    void reposition(std::int64_t target, std::int64_t last_key);
    // Seeks to keyframe `key` and takes the first frame at or past it; false when that
    // frame lies past `target` or the seek fails.
    bool seek_to_keyframe(std::int64_t key, std::int64_t target);
    // The table disagrees with what the decoder yields: count from the start from now on.
    void distrust_table();
    // Makes the frame in work_ the served one, numbered idx (cached when caching).
    void take_decoded(std::int64_t idx);
    BgrImage render_served();
    // Serves `index` from the recent frames when it is there; the decoder stays put.
    bool serve_recent(std::int64_t index);
    void remember(std::int64_t idx, const AVFrame* frame);

    std::unique_ptr<VideoInput> input_;
    FrameTable table_;  // consulted only while usable()
    int width_ = 0;
    int height_ = 0;
    std::int64_t frame_count_ = 0;
    std::int64_t listed_frames_ = -1;
    bool cache_frames_ = false;

    // The decoder's position and the served frame. Lock order: last of all. Taken without
    // the GIL and with no other lock held (a frame store reads its recorded frames with its
    // mask lock released), and held only over this reader's own decoding: nothing else is
    // taken and no Python runs under it.
    std::mutex mutex_;
    BgrConverter converter_;
    FramePtr work_;
    std::int64_t decoder_idx_ = -1;  // index of the frame the decoder produced last
    std::int64_t run_key_ = 0;       // keyframe the decoder started from (0: the start)
    std::atomic<std::int64_t> served_idx_{-1};
    std::shared_ptr<PagedImage> served_image_;  // a cached frame, when caching
    FramePtr served_frame_;                     // otherwise the decoded frame itself
    std::atomic<bool> at_end_{false};
    std::unordered_map<std::int64_t, std::shared_ptr<PagedImage>> cache_;
    std::deque<std::pair<std::int64_t, FramePtr>> recent_;  // uncached mode only
};

}  // namespace quillon
