// Plain C++ over FFmpeg shared by the video readers: RAII handles, an input that
// yields the decoded frames of its first video stream, and BGR24 conversion.
// No Python here: the binding layer maps the exceptions.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "quillon/frame_table.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quillon {

// Turns off FFmpeg's own printing; called before every open.
void silence_ffmpeg();

// The library's text for an error code.
std::string av_error_text(int err);

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// A packed BGR24 image, rows contiguous (stride = width * 3). The buffer comes from
// malloc so that the binding can hand it to NumPy without a copy.
struct BgrImage {
    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t[], FreeDeleter> data;

    std::size_t bytes() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    }
    static BgrImage allocate(int width, int height);
    BgrImage clone() const;
};

// A BGR24 image in pages of its own (an anonymous mapping), for frames kept while a
// reader lives. A reader's cache fills on whichever thread serves frames (in
// asynchronous use a new producer thread every run); freed into that thread's malloc
// arena, its frames can stay resident after the reader closes, since malloc_trim does
// not shrink the top of a thread's arena. Unmapped, they go back to the system at once.
class PagedImage {
public:
    PagedImage(int width, int height);
    ~PagedImage();
    PagedImage(const PagedImage&) = delete;
    PagedImage& operator=(const PagedImage&) = delete;

    std::uint8_t* data() { return pages_; }
    // A malloc'd copy, which the binding can hand to NumPy.
    BgrImage copy() const;

private:
    int width_;
    int height_;
    std::size_t mapped_;
    std::uint8_t* pages_;
};

struct FrameDeleter {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
FramePtr make_frame();

// Converts decoded frames to BGR24 at their own size. Keeps its scaler between calls.
class BgrConverter {
public:
    BgrConverter() = default;
    BgrConverter(const BgrConverter&) = delete;
    BgrConverter& operator=(const BgrConverter&) = delete;
    ~BgrConverter();

    BgrImage convert(const AVFrame* frame);
    // The same into `image`, which holds the frame's width * height * 3 bytes and the
    // slack that every image buffer carries.
    void convert_into(const AVFrame* frame, std::uint8_t* image);

private:
    SwsContext* sws_ = nullptr;
    // Scratch rows for widths whose tight stride the scaler's SIMD paths may overrun.
    std::vector<std::uint8_t> scratch_;
};

// The first video stream of a file or of bytes in memory, with its decoder.
// next_frame() is the decode sequence: frames in presentation order, the decoder
// drained at the end; rewind() and seek() restart it (the decoder is flushed).
// A decoded frame's presentation timestamp (the demuxer's, carried through reordering).
std::int64_t frame_pts(const AVFrame* frame);

class VideoInput {
public:
    // Opens a file. Errors: vx::os_error for a file that cannot be opened,
    // std::runtime_error for what the demuxer refuses, std::out_of_range when the
    // input has no video stream. `threads`: the decoder's threads, 0 to let the library
    // choose (frame and slice threads by the core count).
    explicit VideoInput(const std::string& path, int threads = 0);
    // Opens bytes held in memory; the input keeps them. `name` is what errors call them.
    explicit VideoInput(std::vector<std::uint8_t> bytes, const std::string& name = "<memory>",
                        int threads = 0);
    VideoInput(const VideoInput&) = delete;
    VideoInput& operator=(const VideoInput&) = delete;
    ~VideoInput();

    // The stream's own size (not the decoder's padded size).
    int width() const { return width_; }
    int height() const { return height_; }

    // Takes the next frame into `frame`; false once the stream is exhausted.
    bool next_frame(AVFrame* frame);
    // Back to the first frame.
    void rewind();
    // Seeks the video stream backwards to the last keyframe at or before `ts`
    // (in the stream's time base).
    void seek(std::int64_t ts);

    // Reads every packet of the stream, without decoding, into the table of its frames'
    // presentation timestamps, then rewinds. Packets the demuxer marks for discarding
    // (cut by an edit list) give no frame and are left out.
    FrameTable scan_frames();

private:
    struct MemorySource {
        std::vector<std::uint8_t> bytes;
        std::int64_t pos = 0;
    };
    struct IoDeleter {
        void operator()(AVIOContext* io) const noexcept;
    };
    struct FormatDeleter {
        void operator()(AVFormatContext* f) const noexcept { avformat_close_input(&f); }
    };
    struct CodecDeleter {
        void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
    };
    struct PacketDeleter {
        void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
    };

    static int read_memory(void* opaque, std::uint8_t* buf, int size);
    static std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence);
    void open(AVFormatContext* fmt, const std::string& url, const std::string& name,
              AVDictionary** options, bool from_file, int threads);
    void flush_after_seek();

    // Declared in the order they must outlive each other (destroyed bottom-up).
    std::unique_ptr<MemorySource> memory_;
    std::unique_ptr<AVIOContext, IoDeleter> io_;
    std::unique_ptr<AVFormatContext, FormatDeleter> format_;
    std::unique_ptr<AVCodecContext, CodecDeleter> codec_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    AVStream* stream_ = nullptr;
    std::string name_;  // what errors call the input: its path, or the name it was given
    int width_ = 0;
    int height_ = 0;
    bool fresh_ = true;      // nothing read since opening: a rewind has nothing to do
    bool draining_ = false;  // end of file reached, decoder being drained
    bool exhausted_ = false;
};

}  // namespace quillon
