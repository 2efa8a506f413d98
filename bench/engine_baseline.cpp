// Baselines for bench_engine_services.py, built by it with the system's OpenCV and loaded
// through ctypes: OpenCV's own JPEG decode, and OpenCV's resize followed by a weighted
// blend (a plain loop, and OpenCV's blendLinear).
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstddef>

extern "C" {

// Wraps the bytes without copying and decodes them as a three-channel image. It returns the row
// count, which is 0 when imdecode yields an empty Mat.
int cv_decode(const unsigned char* data, std::size_t size) {
    cv::Mat image = cv::imdecode(cv::Mat(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(data)),
                                 cv::IMREAD_COLOR);
    return image.rows;
}

// lip is a packed lip_h x lip_w BGR image scaled to w x h. mask holds w*3 weights per row, one per
// channel byte. The rectangle at (x1, y1) must lie inside the frame.
void cv_resize_blend_plain(unsigned char* frame, int frame_h, int frame_w, int x1, int y1, int w, int h,
                           const unsigned char* lip, int lip_h, int lip_w, const unsigned char* mask) {
    cv::Mat fitted;
    cv::resize(cv::Mat(lip_h, lip_w, CV_8UC3, const_cast<unsigned char*>(lip)), fitted, cv::Size(w, h), 0, 0,
               cv::INTER_LINEAR);
    (void)frame_h;
    for (int r = 0; r < h; ++r) {
        unsigned char* out = frame + (static_cast<std::size_t>(y1 + r) * frame_w + x1) * 3;
        const unsigned char* in = fitted.ptr<unsigned char>(r);
        const unsigned char* m = mask + static_cast<std::size_t>(r) * w * 3;
        for (int i = 0; i < w * 3; ++i) {
            // For example, mask 128, lip byte 200 and frame byte 100 give 100.39 + 49.80 + 0.5,
            // truncated to 150.
            float a = m[i] / 255.0f;
            out[i] = static_cast<unsigned char>(in[i] * a + out[i] * (1.0f - a) + 0.5f);
        }
    }
}

void cv_resize_blend_linear(unsigned char* frame, int frame_h, int frame_w, int x1, int y1, int w, int h,
                            const unsigned char* lip, int lip_h, int lip_w, const unsigned char* mask) {
    // Wraps the caller's buffer without copying, so writing through roi changes the frame in
    // place.
    cv::Mat target(frame_h, frame_w, CV_8UC3, frame);
    cv::Mat roi = target(cv::Rect(x1, y1, w, h));
    cv::Mat fitted, weight, inverse, mixed, channel;
    cv::resize(cv::Mat(lip_h, lip_w, CV_8UC3, const_cast<unsigned char*>(lip)), fitted, cv::Size(w, h), 0, 0,
               cv::INTER_LINEAR);
    // Only the mask's first channel is used, as one weight for all three channels. The plain loop
    // instead weighs each channel byte separately.
    cv::extractChannel(cv::Mat(h, w, CV_8UC3, const_cast<unsigned char*>(mask)), channel, 0);
    channel.convertTo(weight, CV_32F, 1.0 / 255.0);
    // blendLinear takes one weight map per input; the frame's weight is 1 minus the lip's.
    cv::subtract(cv::Scalar::all(1.0), weight, inverse);
    cv::blendLinear(fitted, roi, weight, inverse, mixed);
    mixed.copyTo(roi);
}
}
