#include "framiq/native_blend.hpp"

#include "common/host_lock.hpp"
#include "common/nogil.hpp"
#include "common/on_failure.hpp"
#include "framiq/blend_gate.hpp"
#include "framiq/composite.hpp"
#include "framiq/store_state.hpp"

#include <pybind11/numpy.h>

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

namespace framiq {

namespace {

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

// The steps natively, past the gate, as the plan says: the mask decoded with the blend,
// the blend and both scalings in one stretch without the GIL, and the recorded frame
// read in that same stretch where the plan reads the lip frame first (the GIL is given
// up and taken back once per frame: with many streams in one process each taking back
// may wait for the others). Where the plan's rest leaves the stretch a part, the
// recorded frame is read at once and the mask's decode or the blend and the upscale go
// by name. Whatever the order, a failure is the one the steps by name would meet first
// (settled).
class Native {
public:
    Native(py::handle self, const BlendArgs& args, Plan& plan)
        : self_(self), args_(args), plan_(plan) {
        job_.native = plan.native;
        job_.output = plan.output;
    }

    py::object run() {
        if (!plan_.lip_first) read_recorded_now();
        return settled([&] {
            lip_ = lip_frame(self_, args_);
            FaceBox box = face_box(self_, args_.frame_index);
            MaskLookup found = looked_up_mask(self_, args_.frame_index);
            last_fallback = plan_rest(plan_, box, lip_, found, job_);
            natively_ = !last_fallback;
            if (!plan_.recorded_in_stretch) read_recorded_now();
            mask_ = mask_step(box, std::move(found));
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
            read_recorded_now();
            throw;
        });
    }

    // The recorded frame at the face data's size, unless read already: a new frame of
    // this call's own, read without the GIL (no Python runs in it) and with no lock held.
    void read_recorded_now() {
        if (!pending_) return;
        pending_ = false;
        vx::NoGil release;
        read_now();
    }

    void read_now() {  // without the GIL
        frame_ = read_recorded(*plan_.source, plan_.at, plan_.at_face,
                               !plan_.native.empty() || !plan_.output.empty());
    }

    // The mask as the look-up found it, the array that the stretch decodes its JPEG
    // into, or _get_mask's by name (the look-up made again, under the lock that the
    // decode holds), after the recorded frame.
    py::object mask_step(const FaceBox& box, MaskLookup found) {
        if (!found.jpeg) return std::move(found.mask);
        if (!plan_.mask_in_stretch) return mask_of(self_, args_.frame_index);
        jpeg_ = std::move(found.jpeg);
        std::string_view bytes = vx::view(py::reinterpret_borrow<py::bytes>(jpeg_));
        job_.mask_jpeg = reinterpret_cast<const std::uint8_t*>(bytes.data());
        job_.mask_jpeg_size = bytes.size();
        auto decoded = py::array_t<std::uint8_t>(std::vector<py::ssize_t>{box.height, box.width, 3});
        job_.mask_out = {decoded.mutable_data(), static_cast<int>(box.height), static_cast<int>(box.width),
                         static_cast<std::ptrdiff_t>(box.width) * 3};
        return std::move(decoded);
    }

    std::pair<std::int64_t, std::int64_t> mask_size(const FaceBox& box) const {
        if (plan_.mask_in_stretch) return {box.width, box.height};  // as its header says
        return image_size(mask_);
    }

    // Whether the blend runs natively: the whole rest as planned, or, after a mask
    // decoded by name, on the recorded frame read before it when the pixel work takes
    // that mask.
    bool blend_in_stretch() {
        if (plan_.recorded_in_stretch) return true;
        if (natively_ && takes_mask(mask_, job_)) return true;
        if (natively_) last_fallback = why::kMask;
        return false;
    }

    py::object blend_and_upscale(const FaceBox& box) {
        if (!blend_in_stretch()) return blend_by_name(self_, image_array(frame_.release()), box, lip_, mask_);

        OwnedImage blended;
        std::exception_ptr failure;
        {
            vx::NoGil release;
            vx::on_failure(
                [&] {
                    if (pending_) read_now();
                    blended = blend_and_scale(std::move(frame_), job_);
                },
                [&] { failure = std::current_exception(); });
            pending_ = false;
        }
        if (job_.mask_decoded) {
            vx::HostLockHold hold(state::mask_lock(self_));
            keep_mask(self_, args_.frame_index, mask_);
        }
        if (failure) std::rethrow_exception(failure);
        return image_array(std::move(blended));
    }

    py::handle self_;
    const BlendArgs& args_;
    Plan& plan_;
    Frame frame_;
    py::object lip_, mask_, jpeg_;
    BlendJob job_;
    bool natively_ = false;  // the pixel work takes the box and the lip frame
    bool pending_ = true;    // the recorded frame is yet to be read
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
