// Frames of one control message: process(), the talking and idle frame makers and the
// mel chunk of silence.
#include "common/args.hpp"
#include "common/host_lock.hpp"
#include "runtime/audio_calls.hpp"
#include "runtime/bind_frames.hpp"
#include "runtime/bindings.hpp"
#include "runtime/collaborator_attrs.hpp"
#include "runtime/frame_split.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/lazy_iter.hpp"
#include "runtime/loop_state.hpp"
#include "runtime/model_lifecycle.hpp"
#include "runtime/velatrix_attrs.hpp"

#include <initializer_list>

namespace runtime {

using namespace pybind11::literals;

namespace {

// The class's cached property (define_frames), and the instance attribute it becomes.
constexpr const char kSilentMelChunk[] = "silent_mel_chunk";

// The runtime's `_sample_per_video_frame` as an exact fraction. A whole number is
// itself. The float that construction computes (INPUT_SAMPLE_RATE / FPS, 533.33... at
// 16 kHz and 30 fps) is the exact ratio of those settings, so that a full second is
// 30 whole frames; any other value a host wrote is taken exactly as the number it is.
SamplesPerFrame samples_per_frame(py::handle runtime) {
    py::object field = attrs::samples_per_frame(runtime);
    py::object fraction = py::module_::import("fractions").attr("Fraction");
    py::object exact = fraction(field);
    if (!equals(exact.attr("denominator"), py::int_(1))) {
        py::object settings = attrs::settings(runtime);
        py::object rate = setting::input_sample_rate(settings);
        py::object fps = setting::fps(settings);
        PyObject* computed = PyNumber_TrueDivide(rate.ptr(), fps.ptr());
        if (!computed) throw py::error_already_set();
        if (equals(py::reinterpret_steal<py::object>(computed), field)) {
            // The frame rate as the decimal it is written as (29.97 is 2997/100), as
            // the audio batcher takes it.
            py::object exact_fps = PyFloat_Check(fps.ptr()) ? fraction(py::repr(fps)) : fraction(fps);
            exact = fraction(rate) / exact_fps;
        }
    }
    return {vx::arg_int(exact.attr("numerator"), "process", attrs::kSamplesPerFrame),
            vx::arg_int(exact.attr("denominator"), "process", attrs::kSamplesPerFrame)};
}

// A message's audio goes into the batcher in pieces of at most this many seconds.
constexpr std::int64_t kFeedSeconds = 10;
constexpr long long kMaxFeedRate = 1LL << 32;  // beyond it the piece's size could overflow

py::object slice(py::handle seq, std::int64_t begin, std::int64_t end) {
    return seq[py::slice(static_cast<py::ssize_t>(begin), static_cast<py::ssize_t>(end), 1)];
}

class MessageFrames final : public LazyIterator {
public:
    MessageFrames(py::object runtime, py::object control)
        : runtime_(std::move(runtime)), control_(std::move(control)),
          state_owner_(loop_state_owner(runtime_)), state_(&loop_state(runtime_)) {
        stamp_ = interrupt_stamps(runtime_).take(control_);
    }

protected:
    std::optional<py::object> step() override {
        if (advance_) {
            ++frame_index_;
            advance_ = false;
        }
        for (;;) {
            switch (phase_) {
                case Phase::start:
                    audio_ = message::audio(control_);
                    phase_ = Phase::next_chunk;
                    break;
                case Phase::next_chunk:
                    if (chunk_ < chunks_.size()) {
                        open_chunk(chunks_[chunk_++]);
                    } else if (!fed_all_) {
                        chunks_ = feed();
                        chunk_ = 0;
                    } else {
                        phase_ = Phase::idle;
                    }
                    break;
                case Phase::plan:
                    if (auto cut = plan_batch()) return cut;
                    break;
                case Phase::batch:
                    if (i_ == n_) {
                        phase_ = Phase::next_chunk;
                        break;
                    }
                    return talking(images_[i_]);
                case Phase::one_by_one:
                case Phase::planned_one_by_one: {
                    if (i_ == n_) {
                        phase_ = Phase::next_chunk;
                        break;
                    }
                    if (auto cut = cut_off(i_)) return cut;
                    if (phase_ == Phase::next_chunk) break;
                    if (torn_down(runtime_)) return std::nullopt;
                    // A plan made before a model switch is planned again on the new graph.
                    bool planned = phase_ == Phase::planned_one_by_one && plan_generation_ == state_->generation;
                    py::object ref = planned ? py::object(plan_[i_]) : next_frame(true);
                    return talking(runtime_.attr("_process_talking_frame")(ref, mels_[i_]));
                }
                case Phase::idle:
                    phase_ = Phase::done;
                    if (frame_index_ != 0 || arg_truth(message::audio(control_))) break;
                    if (torn_down(runtime_)) return std::nullopt;
                    return idle_frame();
                case Phase::done:
                    return std::nullopt;
            }
        }
    }

    void each_ref(const std::function<void(py::object&)>& f) override {
        for (py::object* held : std::initializer_list<py::object*>{&runtime_, &control_, &state_owner_, &samples_,
                                                                   &rate_, &audio_, &chunks_, &mels_, &plan_,
                                                                   &images_})
            f(*held);
    }

    void release_rest() override {
        state_ = nullptr;
        phase_ = Phase::done;
    }

private:
    enum class Phase { start, next_chunk, plan, batch, one_by_one, planned_one_by_one, idle, done };

    // The next padded chunks of this message: its audio goes into the batcher a piece
    // at a time (next_piece), and audio that also ends the speech then plays out what
    // the batcher still holds, so the utterance's tail is never lost.
    py::list feed() {
        vx::HostLockHold hold(state_->batcher_lock);
        // Taken by the loop before the latest interrupt: the interrupt's reset has
        // dropped what the batcher held and the message is cut anyway, so none of its
        // audio may go in now to become the head of the next utterance.
        auto stale = [this] { return stale_for_batcher(runtime_, stamp_); };
        if (stale()) {
            fed_all_ = true;
            return py::list();
        }
        py::object batcher = attrs::batcher(runtime_);
        py::list chunks;
        if (!audio_.is_none()) {
            py::object pushed = batcher.attr("push")(next_piece());
            if (arg_truth(pushed))
                for (py::handle chunk : pushed) chunks.append(chunk);
        } else {
            fed_all_ = true;
        }
        if (fed_all_ && arg_truth(message::end_of_speech(control_))) {
            py::object rest = batcher.attr("flush")();
            if (!rest.is_none()) chunks.append(rest);
        }
        // An interrupt made on this very thread while the batcher worked (the lock is
        // reentrant) came before this audio went in: take it out again.
        if (stale()) {
            fed_all_ = true;
            batcher.attr("reset")();
            return py::list();
        }
        return chunks;
    }

    // The message's audio as the batcher gets it next: whole when it is short (or of a
    // kind it cannot be cut), else its next piece of at most kFeedSeconds. A long push
    // (a whole sentence, or hours) thus costs one piece's resampling and cutting before
    // its first frame, and an interrupt never waits behind the rest of it; the chunks
    // split as if the host had pushed those pieces.
    py::object next_piece() {
        py::object data = chunk::data(audio_);
        // Bytes of whole samples, or a one-dimensional array of them: anything else goes
        // in whole, for the batcher to answer.
        py::object bytes;
        if (PyObject_CheckBuffer(data.ptr()) &&
            !py::isinstance(data, global("np").attr("ndarray"))) {
            py::memoryview view(data);
            const Py_buffer* buffer = PyMemoryView_GET_BUFFER(view.ptr());
            if (buffer->itemsize == 1 && buffer->len % 2 == 0 && PyBuffer_IsContiguous(buffer, 'C'))
                bytes = view;
        }
        bool array = !bytes && py::isinstance(data, global("np").attr("ndarray")) &&
                     py::int_(data.attr("ndim")).cast<long>() == 1;
        py::object rate = chunk::sample_rate(audio_);
        std::int64_t piece = 0;
        if (PyIndex_Check(rate.ptr())) {  // an integer, as the batcher reads it
            py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(rate.ptr()));
            if (!index) throw py::error_already_set();
            int overflow = 0;
            long long hz = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (hz == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow && hz > 0 && hz <= kMaxFeedRate) piece = kFeedSeconds * hz;
        }
        std::int64_t total = bytes ? static_cast<std::int64_t>(PyMemoryView_GET_BUFFER(bytes.ptr())->len) / 2
                           : array ? static_cast<std::int64_t>(py::len(data)) : 0;
        if (piece == 0 || (fed_ == 0 && total <= piece)) {
            fed_all_ = true;
            return audio_;
        }
        std::int64_t end = std::min(total, fed_ + piece);
        py::object part = bytes ? slice(bytes, 2 * fed_, 2 * end) : slice(data, fed_, end);
        fed_ = end;
        fed_all_ = end == total;
        return global("AudioChunk")("data"_a = part, "sample_rate"_a = rate,
                                    "last_chunk"_a = fed_all_ && arg_truth(chunk::last_chunk(audio_)));
    }

    // Mel chunks over the padded samples, then the unpadded samples trimmed to whole
    // frames, and the mode of the chunk.
    void open_chunk(py::handle chunk) {
        py::object batcher = attrs::batcher(runtime_);

        py::object samples = chunk.attr("array");
        py::object mels = mel_chunks(attrs::settings(runtime_),
                                     global("audio_utils").attr("int16_to_float32")(samples));
        samples = batcher.attr("unpad")(samples);
        std::int64_t start =
            vx::arg_int(batcher.attr("pre_pad_video_frames"), "process", "pre_pad_video_frames");
        WholeFrames whole =
            whole_frames(static_cast<std::int64_t>(py::len(samples)), samples_per_frame(runtime_));

        mels_ = py::list(slice(mels, start, start + whole.frames));
        n_ = static_cast<std::int64_t>(mels_.size());
        samples_ = slice(samples, 0, whole.samples);
        trimmed_ = whole.samples;
        rate_ = chunk.attr("sample_rate");
        i_ = 0;
        plan_ = py::list();
        images_ = py::list();
        if (n_ == 0) {
            phase_ = Phase::next_chunk;
        } else if (n_ > 1 &&
                   vx::arg_int(attrs::batch_workers(runtime_), "process", attrs::kBatchWorkers) > 0) {
            phase_ = Phase::plan;
        } else {
            phase_ = Phase::one_by_one;
        }
    }

    // Plans every frame of the chunk (testing the flags before each), then makes them
    // in one generator call when they stay on one video, else one by one.
    std::optional<py::object> plan_batch() {
        for (std::int64_t i = 0; i < n_; ++i) {
            if (auto cut = cut_off(0)) return cut;
            if (phase_ == Phase::next_chunk) return std::nullopt;
            if (torn_down(runtime_)) {
                phase_ = Phase::done;
                return std::nullopt;
            }
            plan_.append(next_frame(true));
        }
        plan_generation_ = state_->generation;
        py::object video = plan_[0].attr("video_name");
        py::list indices;
        bool one_video = true;
        for (py::handle ref : plan_) {
            one_video = one_video && equals(ref.attr("video_name"), video);
            indices.append(ref.attr("frame_index"));
        }
        i_ = 0;
        if (!one_video) {
            phase_ = Phase::planned_one_by_one;
            return std::nullopt;
        }
        py::object images = attrs::generator(runtime_).attr("process_audio_batch")(
            py::list(mels_), video, indices, "max_workers"_a = attrs::batch_workers(runtime_));
        images_ = py::list(images);
        phase_ = Phase::batch;
        return std::nullopt;
    }

    // The cut-off test before frame `from`: on a hit the rest of the chunk's samples go
    // out once without an image. A mute cuts chunk by chunk, so the message goes on with
    // its next chunk (cut again while the mute lasts). An interrupt ends the message:
    // its later chunks, and the audio not yet fed to the batcher, are dropped as the
    // interrupt drops queued messages. The interrupt flag cuts only messages stamped
    // before the interrupt; a later message clears it unused.
    std::optional<py::object> cut_off(std::int64_t from) {
        bool muted = vx::is_set(attrs::muted(runtime_));
        bool interrupted = interrupt_cuts(runtime_, stamp_);
        if (!muted && !interrupted) return std::nullopt;
        phase_ = Phase::next_chunk;
        if (interrupted) {
            chunks_ = py::list();
            chunk_ = 0;
            fed_all_ = true;
        }
        std::int64_t begin = frame_samples(trimmed_, n_, from).begin;
        if (begin >= trimmed_) return std::nullopt;
        py::object chunk = global("AudioChunk")("data"_a = slice(samples_, begin, trimmed_),
                                                "sample_rate"_a = rate_, "last_chunk"_a = true);
        return global("VideoFrame")("bgr_image"_a = py::none(), "audio_chunk"_a = chunk,
                                    "frame_index"_a = frame_index_,
                                    "source_message_id"_a = message::message_id(control_));
    }

    py::object talking(py::object image) {
        SampleRange range = frame_samples(trimmed_, n_, i_);
        py::object chunk = global("AudioChunk")("data"_a = slice(samples_, range.begin, range.end),
                                                "sample_rate"_a = rate_, "last_chunk"_a = i_ == n_ - 1);
        ++i_;
        advance_ = true;
        return global("VideoFrame")("bgr_image"_a = image, "audio_chunk"_a = chunk,
                                    "frame_index"_a = frame_index_,
                                    "source_message_id"_a = message::message_id(control_));
    }

    py::object idle_frame() {
        py::object image = runtime_.attr("_process_idle_frame")(next_frame(false));
        return global("VideoFrame")("bgr_image"_a = image, "frame_index"_a = 0,
                                    "source_message_id"_a = message::message_id(control_));
    }

    // The next planned frame. Talking frames go to the message's target video, else the
    // script's default video, else the graph's first video, and request no action then.
    py::object next_frame(bool force_talking) {
        py::object graph = attrs::video_graph(runtime_);
        py::object target = message::target_video(control_);
        py::object action = message::action(control_);
        if (force_talking && !arg_truth(target)) {
            py::object preferred = graph::script(graph).attr("default_video");
            if (arg_truth(preferred)) {
                target = preferred;
            } else {
                py::iterator names = py::iter(graph::videos(graph));
                target = names != py::iterator::sentinel() ? py::reinterpret_borrow<py::object>(*names)
                                                           : py::object(py::none());
            }
            action = py::none();
        }
        if (arg_truth(action) || arg_truth(target)) {
            attrs::action_debouncer(runtime_).attr("prepare")(control_);
            if (arg_truth(action) && !arg_truth(message::action(control_))) action = py::none();
            if (arg_truth(action))
                log("debug", concat(concat(py::str("Getting next frame for control: "), str_of(target)),
                                    concat(py::str(" "), str_of(action))));
        }
        py::object refs = graph.attr("next_n_frames")(
            "num_frames"_a = 1, "target_video_name"_a = target, "actions_name"_a = action,
            "on_agent_speech"_a = control_.attr("is_speaking"),
            "stop_on_user_speech_override"_a = control_.attr("stop_on_user_speech"),
            "stop_on_agent_speech_override"_a = control_.attr("stop_on_agent_speech"));
        return refs[py::int_(0)];
    }

    // Teardown from another thread dropped the model: the message ends here, and the
    // frame loop stops at its next message.

    py::object runtime_;
    py::object control_;
    py::object state_owner_;  // keeps state_ alive
    LoopState* state_;
    MessageStamp stamp_;
    std::uint64_t plan_generation_ = 0;
    Phase phase_ = Phase::start;
    py::object audio_;        // the control's audio, read when the first frame is asked for
    std::int64_t fed_ = 0;    // its samples in the batcher so far, when it goes in pieces
    bool fed_all_ = false;    // nothing more of the message goes into the batcher
    py::list chunks_;         // from the last feed
    std::size_t chunk_ = 0;
    std::int64_t frame_index_ = 0;
    bool advance_ = false;  // frame_index moves on when the next item is asked for

    // The chunk in work.
    py::object samples_;  // unpadded, trimmed to whole frames
    std::int64_t trimmed_ = 0;
    py::object rate_;
    py::list mels_;
    std::int64_t n_ = 0;
    std::int64_t i_ = 0;
    py::list plan_;
    py::list images_;
};

py::object process(py::object self, py::object control) {
    return py::cast(MessageFrames(std::move(self), std::move(control)));
}

py::object process_talking_frame(py::object self, py::object frame, py::object mel_chunk) {
    return attrs::generator(self).attr("process_audio")(mel_chunk, frame.attr("video_name"),
                                                        frame.attr("frame_index"));
}

// A lip-synced video shows a mouth chosen for silence when PROCESS_IDLE_VIDEO asks for
// it; any other idle frame is the recorded one.
py::object process_idle_frame(py::object self, py::object frame) {
    py::object name = frame.attr("video_name");
    py::object index = frame.attr("frame_index");
    py::object video = graph::videos(attrs::video_graph(self)).attr("get")(name);
    py::object generator = attrs::generator(self);
    if (arg_truth(attrs::settings(self).attr("PROCESS_IDLE_VIDEO")) && !video.is_none() &&
        arg_truth(video.attr("lip_sync_required")))
        return generator.attr("process_audio")(self.attr(kSilentMelChunk), name, index);
    return generator.attr("get_original_frame")(name, index);
}

py::object silent_mel_chunk(py::object self) {
    py::object settings = attrs::settings(self);
    py::object silence = global("np").attr("zeros")(setting::input_sample_rate(settings),
                                                                    "dtype"_a = "float32");
    return mel_chunks(settings, silence)[py::int_(0)];
}

}  // namespace

void register_message_frames(py::module_& m) { register_lazy_iterator<MessageFrames>(m, "_MessageFrames"); }

void define_frames(py::handle cls) {
    def_method(cls, "process", &process, py::arg("control"));
    def_method(cls, "_process_talking_frame", &process_talking_frame, py::arg("frame"),
               py::arg("mel_chunk"));
    def_method(cls, "_process_idle_frame", &process_idle_frame, py::arg("frame"));
    // Computed on the first read and then kept in the instance dict, which the cached
    // property's own lookup finds first from then on.
    py::cpp_function compute(&silent_mel_chunk, py::name(kSilentMelChunk), py::is_method(cls));
    py::object cached = global("cached_property")(compute);
    cached.attr("__set_name__")(cls, kSilentMelChunk);
    py::setattr(cls, kSilentMelChunk, cached);
}

}  // namespace runtime
