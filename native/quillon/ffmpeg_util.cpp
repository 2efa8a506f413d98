#include "quillon/ffmpeg_util.hpp"

#include "common/errors.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace quillon {

namespace {

constexpr int kIoBufferSize = 1 << 16;
// Extra bytes after every image: SIMD converters may store a few bytes past a row.
constexpr std::size_t kImageSlack = 64;

// Nested resources (playlists, references to other files) are never opened from
// bytes held in memory: a model's bytes must not make the reader touch anything else.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// What failed and on which input, then the library's own text: a corrupt video inside a
// model must say which step gave up, not only "Operation not permitted".
[[noreturn]] void throw_step_error(const char* step, const std::string& name, int err) {
    throw std::runtime_error(std::string(step) + " '" + name + "' failed: " + av_error_text(err));
}

[[noreturn]] void throw_open_error(int err, const std::string& name, bool from_file) {
    // Plain errno values become OSError with the file name, as the host's open() does.
    if (from_file && err < 0 && -err < 4096) throw vx::os_error(-err, name);
    throw_step_error("Opening video", name, err);
}

struct DictGuard {
    AVDictionary* dict = nullptr;
    ~DictGuard() { av_dict_free(&dict); }
};

}  // namespace

void silence_ffmpeg() { av_log_set_level(AV_LOG_QUIET); }

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(err, buf, sizeof buf) < 0) return "Error number " + std::to_string(err);
    return buf;
}

BgrImage BgrImage::allocate(int width, int height) {
    if (width <= 0 || height <= 0) throw std::runtime_error("frame has no pixels");
    BgrImage img;
    img.width = width;
    img.height = height;
    img.data.reset(static_cast<std::uint8_t*>(std::malloc(img.bytes() + kImageSlack)));
    if (!img.data) throw std::bad_alloc();
    return img;
}

BgrImage BgrImage::clone() const {
    BgrImage copy = allocate(width, height);
    std::memcpy(copy.data.get(), data.get(), bytes());
    return copy;
}

PagedImage::PagedImage(int width, int height) : width_(width), height_(height) {
    if (width <= 0 || height <= 0) throw std::runtime_error("frame has no pixels");
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    mapped_ = (bytes + kImageSlack + page - 1) / page * page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    pages_ = static_cast<std::uint8_t*>(p);
}

PagedImage::~PagedImage() { munmap(pages_, mapped_); }

BgrImage PagedImage::copy() const {
    BgrImage img = BgrImage::allocate(width_, height_);
    std::memcpy(img.data.get(), pages_, img.bytes());
    return img;
}

FramePtr make_frame() {
    FramePtr f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    return f;
}

BgrConverter::~BgrConverter() { sws_freeContext(sws_); }

BgrImage BgrConverter::convert(const AVFrame* frame) {
    BgrImage img = BgrImage::allocate(frame->width, frame->height);
    convert_into(frame, img.data.get());
    return img;
}

void BgrConverter::convert_into(const AVFrame* frame, std::uint8_t* image) {
    const int w = frame->width;
    const int h = frame->height;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    sws_ = sws_getCachedContext(sws_, w, h, format, w, h, AV_PIX_FMT_BGR24, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
    if (!sws_) {
        const char* name = av_get_pix_fmt_name(format);
        throw std::runtime_error(std::string("cannot convert pixel format ") +
                                 (name ? name : "unknown") + " to bgr24");
    }
    const int row = w * 3;
    int done;
    if (w % 16 == 0) {
        // Rows of a multiple of 16 pixels: the converter writes straight into the image.
        std::uint8_t* dst[4] = {image, nullptr, nullptr, nullptr};
        int stride[4] = {row, 0, 0, 0};
        done = sws_scale(sws_, frame->data, frame->linesize, 0, h, dst, stride);
    } else {
        // Other widths go through padded rows, copied into the contiguous image.
        const int padded = (row + 63 + 64) / 64 * 64;
        scratch_.resize(static_cast<std::size_t>(padded) * static_cast<std::size_t>(h) + 64);
        std::uint8_t* dst[4] = {scratch_.data(), nullptr, nullptr, nullptr};
        int stride[4] = {padded, 0, 0, 0};
        done = sws_scale(sws_, frame->data, frame->linesize, 0, h, dst, stride);
        for (int y = 0; y < h && done > 0; ++y)
            std::memcpy(image + static_cast<std::size_t>(y) * row,
                        scratch_.data() + static_cast<std::size_t>(y) * padded, row);
    }
    if (done <= 0) throw std::runtime_error("cannot convert frame to bgr24");
}

void VideoInput::IoDeleter::operator()(AVIOContext* io) const noexcept {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
}

int VideoInput::read_memory(void* opaque, std::uint8_t* buf, int size) {
    auto* m = static_cast<MemorySource*>(opaque);
    const auto total = static_cast<std::int64_t>(m->bytes.size());
    if (m->pos >= total || size <= 0) return AVERROR_EOF;
    const auto n = static_cast<int>(std::min<std::int64_t>(size, total - m->pos));
    std::memcpy(buf, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
    m->pos += n;
    return n;
}

std::int64_t VideoInput::seek_memory(void* opaque, std::int64_t offset, int whence) {
    auto* m = static_cast<MemorySource*>(opaque);
    const auto total = static_cast<std::int64_t>(m->bytes.size());
    whence &= ~AVSEEK_FORCE;
    std::int64_t target;
    switch (whence) {
        case AVSEEK_SIZE: return total;
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = m->pos + offset; break;
        case SEEK_END: target = total + offset; break;
        default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    m->pos = std::min(target, total);
    return m->pos;
}

VideoInput::VideoInput(const std::string& path, int threads) {
    silence_ffmpeg();
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) throw std::bad_alloc();
    // The path is a file name, never a URL or a protocol chain.
    DictGuard options;
    av_dict_set(&options.dict, "protocol_whitelist", "file", 0);
    open(fmt, "file:" + path, path, &options.dict, true, threads);
}

VideoInput::VideoInput(std::vector<std::uint8_t> bytes, const std::string& name, int threads) {
    silence_ffmpeg();
    memory_ = std::make_unique<MemorySource>();
    memory_->bytes = std::move(bytes);
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) throw std::bad_alloc();
    io_.reset(avio_alloc_context(buffer, kIoBufferSize, 0, memory_.get(), &read_memory,
                                 nullptr, &seek_memory));
    if (!io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) throw std::bad_alloc();
    fmt->pb = io_.get();
    fmt->io_open = &refuse_nested_open;
    open(fmt, "", name, nullptr, false, threads);
}

void VideoInput::open(AVFormatContext* fmt, const std::string& url, const std::string& name,
                      AVDictionary** options, bool from_file, int threads) {
    int err = avformat_open_input(&fmt, url.c_str(), nullptr, options);  // frees fmt on failure
    if (err < 0) throw_open_error(err, name, from_file);
    format_.reset(fmt);
    name_ = name;
    // Like the command-line tools, a failed probe of the streams is not fatal: a video
    // whose stream holds no frame still opens (and yields nothing).
    avformat_find_stream_info(fmt, nullptr);

    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (!stream_ && fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            stream_ = fmt->streams[i];
        else
            fmt->streams[i]->discard = AVDISCARD_ALL;  // packets of other streams are skipped
    }
    if (!stream_) throw std::out_of_range("no video stream in '" + name + "'");

    const AVCodecParameters* par = stream_->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) throw_step_error("Opening the decoder of video", name, AVERROR_DECODER_NOT_FOUND);
    codec_.reset(avcodec_alloc_context3(decoder));
    if (!codec_) throw std::bad_alloc();
    err = avcodec_parameters_to_context(codec_.get(), par);
    if (err < 0) throw_step_error("Opening the decoder of video", name, err);
    codec_->pkt_timebase = stream_->time_base;
    codec_->thread_count = threads;  // 0: the library picks the number of threads
    codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    err = avcodec_open2(codec_.get(), decoder, nullptr);
    if (err < 0) throw_step_error("Opening the decoder of video", name, err);
    packet_.reset(av_packet_alloc());
    if (!packet_) throw std::bad_alloc();
    width_ = par->width;
    height_ = par->height;
}

VideoInput::~VideoInput() = default;

bool VideoInput::next_frame(AVFrame* frame) {
    fresh_ = false;
    if (exhausted_) return false;
    for (;;) {
        int err = avcodec_receive_frame(codec_.get(), frame);
        if (err == 0) return true;
        if (err == AVERROR_EOF) {
            exhausted_ = true;
            return false;
        }
        if (err != AVERROR(EAGAIN)) throw_step_error("Decoding a frame of video", name_, err);
        if (draining_) {  // a drained decoder that still asks for input has nothing left
            exhausted_ = true;
            return false;
        }
        err = av_read_frame(format_.get(), packet_.get());
        if (err < 0) {
            // End of the input (or bytes that end early): drain what the decoder holds.
            draining_ = true;
            err = avcodec_send_packet(codec_.get(), nullptr);
            if (err < 0 && err != AVERROR_EOF) throw_step_error("Decoding a frame of video", name_, err);
            continue;
        }
        if (packet_->stream_index != stream_->index) {
            av_packet_unref(packet_.get());
            continue;
        }
        err = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (err < 0 && err != AVERROR(EAGAIN)) throw_step_error("Decoding a frame of video", name_, err);
    }
}

void VideoInput::flush_after_seek() {
    avcodec_flush_buffers(codec_.get());
    draining_ = false;
    exhausted_ = false;
    fresh_ = false;
}

void VideoInput::rewind() {
    if (fresh_) return;  // nothing read since opening: already at the start
    const std::int64_t start = stream_->start_time == AV_NOPTS_VALUE ? 0 : stream_->start_time;
    int err = av_seek_frame(format_.get(), stream_->index, start, AVSEEK_FLAG_BACKWARD);
    if (err < 0)
        err = avformat_seek_file(format_.get(), stream_->index, INT64_MIN, start, start, 0);
    if (err < 0) err = avformat_seek_file(format_.get(), -1, INT64_MIN, 0, 0, 0);
    if (err < 0) throw_step_error("Seeking to the start of video", name_, err);
    flush_after_seek();
}

void VideoInput::seek(std::int64_t ts) {
    int err = av_seek_frame(format_.get(), stream_->index, ts, AVSEEK_FLAG_BACKWARD);
    if (err < 0) throw_step_error("Seeking in video", name_, err);
    flush_after_seek();
}

FrameTable VideoInput::scan_frames() {
    fresh_ = false;
    std::vector<FrameStamp> stamps;
    std::int64_t packets = 0;
    bool complete = true;
    int err;
    while ((err = av_read_frame(format_.get(), packet_.get())) >= 0) {
        if (packet_->stream_index == stream_->index) {
            ++packets;
            if (!(packet_->flags & AV_PKT_FLAG_DISCARD)) {
                if (packet_->pts == AV_NOPTS_VALUE) complete = false;
                stamps.push_back({packet_->pts, (packet_->flags & AV_PKT_FLAG_KEY) != 0});
            }
        }
        av_packet_unref(packet_.get());
    }
    // A read error, or fewer packets than the demuxer's sample index lists (a file cut
    // short, or a format that indexes only some frames): the table misses frames.
    if (err != AVERROR_EOF || packets != avformat_index_get_entries_count(stream_))
        complete = false;
    rewind();
    return FrameTable(std::move(stamps), complete);
}

std::int64_t frame_pts(const AVFrame* frame) {
    return frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
}

}  // namespace quillon
