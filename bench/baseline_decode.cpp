// Baseline for bench_mp4_reader.py: FFmpeg decoding of a file's first video stream
// plus conversion of every frame to BGR24, without Python. Same decoder set-up as
// the reader (automatic frame and slice threading). Prints "<frames> <seconds>".
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <vector>

// Exits with 2 on a wrong argument count and with 1 when the file cannot be opened, has no video
// stream, or its decoder fails to open; otherwise it prints the frame count and the elapsed
// seconds.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s VIDEO\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    // The clock starts before the file is opened, so the printed seconds include container probing
    // and decoder set-up as well as decoding.
    const auto t0 = std::chrono::steady_clock::now();
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, argv[1], nullptr, nullptr) < 0) return 1;
    avformat_find_stream_info(fmt, nullptr);
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (idx < 0) return 1;
    AVStream* st = fmt->streams[idx];
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    avcodec_parameters_to_context(ctx, st->codecpar);
    // A thread count of 0 lets the decoder pick the number of threads itself.
    ctx->thread_count = 0;
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(ctx, dec, nullptr) < 0) return 1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::vector<uint8_t> bgr;
    long frames = 0;
    // Drains every frame the decoder has ready. It runs after each packet, so decoded frames are
    // collected as they come rather than queued in the decoder.
    auto take = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const int w = frame->width, h = frame->height;
            // The cached context is reused while width, height and pixel format stay the same, so
            // a new one is built only when a frame's geometry changes.
            sws = sws_getCachedContext(sws, w, h, (AVPixelFormat)frame->format, w, h,
                                       AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
            bgr.resize((size_t)w * h * 3 + 64);
            uint8_t* dst[4] = {bgr.data(), nullptr, nullptr, nullptr};
            // Output rows are packed at three bytes per pixel, e.g. 5760 bytes per row for a
            // 1920-wide frame.
            int stride[4] = {w * 3, 0, 0, 0};
            sws_scale(sws, frame->data, frame->linesize, 0, h, dst, stride);
            av_frame_unref(frame);
            ++frames;
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == idx) avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        take();
    }
    // A null packet puts the decoder into draining, and the last take collects the frames it still
    // holds.
    avcodec_send_packet(ctx, nullptr);
    take();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%ld %.6f\n", frames, secs);
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return 0;
}
