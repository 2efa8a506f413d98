#include "framiq/native_blend.hpp"

#include "common/host_lock.hpp"
#include "common/nogil.hpp"
#include "common/on_failure.hpp"
#include "framiq/blend_gate.hpp"
#include "framiq/composite.hpp"
#include "framiq/store_state.hpp"

#include "_imaging/jpeg.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace framiq {

namespace {

// A uint8 height x width x 3 array with packed pixels, as the pixel work reads it.
bool packed_view(py::handle obj, imaging::ImageView& view) {
    if (!py::isinstance<py::array>(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 3 || a.shape(2) != 3 || a.dtype().kind() != 'u' || a.itemsize() != 1)
        return false;
    if (a.strides(2) != 1 || a.strides(1) != 3 || a.shape(0) > INT_MAX || a.shape(1) > INT_MAX)
        return false;
    if (a.shape(0) > 1 && a.strides(0) < a.shape(1) * 3) return false;
    view = {static_cast<const std::uint8_t*>(a.data()), static_cast<int>(a.shape(0)),
            static_cast<int>(a.shape(1)), a.strides(0)};
    return true;
}

// The owner of a blended frame's pixels, named so that a test can tell which way the
// frame was made.
constexpr const char* kFrameOwner = "velatrix.engine.framiq.blended_frame";

py::array image_array(OwnedImage image) {
    py::capsule owner(image.data.get(), kFrameOwner, [](PyObject* capsule) {
        std::free(PyCapsule_GetPointer(capsule, kFrameOwner));
    });
    std::uint8_t* raw = image.data.release();  // now owned by the capsule
    const auto w = static_cast<py::ssize_t>(image.width);
    const auto h = static_cast<py::ssize_t>(image.height);
    return py::array(py::dtype::of<std::uint8_t>(), {h, w, py::ssize_t(3)},
                     {w * 3, py::ssize_t(3), py::ssize_t(1)}, raw, owner);
}

// Why the last blend that this thread began went by name; null: made natively.
thread_local const char* last_fallback = "no blend on this thread yet";

// The face box and the lip frame as the pixel work takes them; false for values it
// does not take, which the engine's blend_face_region then meets by name.
bool take_box_and_lip(const FaceBox& box, py::handle lip, BlendJob& job) {
    if (!int_value(box.x1, INT64_MIN / 2, INT64_MAX / 2, job.x1) ||
        !int_value(box.y1, INT64_MIN / 2, INT64_MAX / 2, job.y1) || box.width < 0 || box.height < 0 ||
        box.width > INT_MAX || box.height > INT_MAX || !packed_view(lip, job.lip))
        return false;
    job.face_w = static_cast<int>(box.width);
    job.face_h = static_cast<int>(box.height);
    return job.face_w == 0 || job.face_h == 0 || !job.lip.empty();
}

// The size in the header of a mask's JPEG bytes, when the native decode takes them.
std::optional<imaging::JpegSize> jpeg_header(py::handle jpeg) {
    if (!PyBytes_CheckExact(jpeg.ptr()) || PyBytes_GET_SIZE(jpeg.ptr()) == 0) return std::nullopt;
    std::string_view bytes = vx::view(py::reinterpret_borrow<py::bytes>(jpeg));
    try {
        return imaging::jpeg_size(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const std::invalid_argument&) {
        return std::nullopt;  // bytes that are no JPEG: the engine's decode raises its own error
    }
}

// The steps natively, past the gate, in the plan's order: the mask decoded with the
// blend, the blend and both scalings in one stretch without the GIL, and the recorded
// frame read in that same stretch where the plan reads the lip frame first (the GIL is
// given up and taken back once per frame: with many streams in one process each taking
// back may wait for the others). Where the lip frame, the box or the mask is a value
// the pixel work does not take, the mask's decode or the blend and the upscale go by
// name, on the recorded frame read then. Whatever the order, a failure is the one the
// steps by name would meet first (settled).
class Native {
public:
    Native(py::handle self, const BlendArgs& args, const Plan& plan) : self_(self), args_(args), plan_(plan) {
        job_.native = plan.native;
        job_.output = plan.output;
        deferred_ = plan.lip_first;
    }

    py::object run() {
        if (!deferred_) read_recorded_now();
        return settled([&] {
            lip_ = lip_frame(self_, args_);
            FaceBox box = face_box(self_, args_.frame_index);
            natively_ = take_box_and_lip(box, lip_, job_);
            if (!natively_) last_fallback = why::kBoxOrLip;
            mask_ = locked_mask(self_, args_.frame_index, [&](py::handle jpeg) { return decode_later(box, jpeg); });
            check_mask_size(mask_size(box), box);
            return blend_and_upscale(box);
        });
    }

private:
    // `steps`, whose failure is reported as the steps by name meet it: a recorded frame
    // still deferred is read first, and its own failure comes before the step's.
    template <class Steps>
    py::object settled(Steps&& steps) {
        return vx::on_failure(std::forward<Steps>(steps), [&]() -> py::object {
            if (deferred_) read_recorded_now();
            throw;
        });
    }

    // The recorded frame at the face data's size: a new frame of this call's own, read
    // without the GIL (no Python runs in it).
    void read_recorded_now() {
        deferred_ = false;
        vx::NoGil release;
        read_now();
    }

    void read_now() {  // without the GIL
        frame_ = read_recorded(*plan_.source, plan_.at, plan_.at_face,
                                     !plan_.native.empty() || !plan_.output.empty());
    }

    std::pair<std::int64_t, std::int64_t> mask_size(const FaceBox& box) const {
        if (job_.mask_out.data) return {box.width, box.height};  // as decode_later saw in its header
        return image_size(mask_);
    }

    py::object blend_and_upscale(const FaceBox& box) {
        if (natively_ && !job_.mask_out.data && !packed_view(mask_, job_.mask)) {
            natively_ = false;
            last_fallback = why::kMask;
        }
        if (!natively_) {
            if (deferred_) read_recorded_now();
            return blend_by_name(self_, image_array(frame_.release()), box, lip_, mask_);
        }

        OwnedImage blended;
        std::exception_ptr failure;
        {
            vx::NoGil release;
            vx::on_failure(
                [&] {
                    if (deferred_) read_now();
                    blended = blend_and_scale(std::move(frame_), job_);
                },
                [&] { failure = std::current_exception(); });
            deferred_ = false;
        }
        if (job_.mask_decoded) {
            vx::HostLockHold hold(state::mask_lock(self_));
            keep_mask(self_, args_.frame_index, mask_);
        }
        if (failure) std::rethrow_exception(failure);
        return image_array(std::move(blended));
    }

    // The array the mask is decoded into with the blend, its JPEG held alive till then; a
    // JPEG the native decode does not take, of another size than the box, or of a blend
    // that goes by name, the engine's decode_jpeg decodes here, as _get_mask does, after
    // the recorded frame (one that fails leaves the mask cache as it was).
    py::object decode_later(const FaceBox& box, py::handle jpeg) {
        auto size = natively_ ? jpeg_header(jpeg) : std::nullopt;
        if (!size || size->width != box.width || size->height != box.height) {
            if (deferred_) read_recorded_now();
            return decode_and_keep_mask(self_, args_.frame_index, jpeg);
        }
        jpeg_ = py::reinterpret_borrow<py::object>(jpeg);
        std::string_view bytes = vx::view(py::reinterpret_borrow<py::bytes>(jpeg));
        job_.mask_jpeg = reinterpret_cast<const std::uint8_t*>(bytes.data());
        job_.mask_jpeg_size = bytes.size();
        auto decoded = py::array_t<std::uint8_t>(std::vector<py::ssize_t>{size->height, size->width, 3});
        job_.mask_out = {decoded.mutable_data(), size->height, size->width,
                         static_cast<std::ptrdiff_t>(size->width) * 3};
        return std::move(decoded);
    }

    py::handle self_;
    const BlendArgs& args_;
    const Plan& plan_;
    Frame frame_;
    py::object lip_, mask_, jpeg_;
    BlendJob job_;
    bool natively_ = false;
    bool deferred_ = false;  // the recorded frame is yet to be read
};

}  // namespace

py::object blend_natively(py::handle self, const BlendArgs& args, const Output* output) {
    Plan plan;
    last_fallback = native_plan(self, args.index, output, plan);
    if (last_fallback) return py::object();
    return Native(self, args, plan).run();
}

py::object blend_for_output(py::handle self, const BlendArgs& args, std::int64_t width, py::handle resize) {
    if (!own_blend(self)) {
        last_fallback = why::kBlendReplaced;
        return py::object();
    }
    Output output{width};
    py::object frame = blend_natively(self, args, own_resize(resize) ? &output : nullptr);
    return frame ? frame : blended_by_name(self, args);
}

const char* last_blend_fallback() { return last_fallback; }

}  // namespace framiq
