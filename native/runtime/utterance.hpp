// The speech utterance the frame loop is in, and every decision about it. Plain C++:
// the loop hands it what it needs as values (the kind of message taken, what the
// batcher's next chunk still needs, whether the consumer holds a frame, the clock) and
// it answers hold, release or close (the loop asks `ends` whenever something may end
// it); the loop keeps the messages and does the input and output.
//
// Closed: no audio since the last end. Starting: its first messages are held until the
// batcher's next chunk plus the start margin is in hand, or until its audio stalls (no
// more for the gap and the margin); idle frames play meanwhile. So the first talking
// frame starts with that margin of slack against a consumer on a fixed clock, and
// jitter in the later audio costs no late frame. A stall with the chunk itself still
// short has no frame to show: the held messages go on and the start ends, so the audio
// after the stall is held again for the chunk and the margin. (Opened there, the
// utterance would keep no slack for all its frames, as after a host's event loop was
// blocked at its start; at 30 fps and 16 kHz the first two frames of each chunk of
// three then come late.) Open: its messages are due as they come, and when the input
// runs dry the loop waits for its next audio until the gap has passed since the
// consumer last had a frame to show. Both waits for the next audio are one deadline,
// `audio_due`. An interrupt or a mute ends an utterance, and any of its waits.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace runtime {

class Utterance {
public:
    using Clock = std::chrono::steady_clock;
    enum class Stage { closed, starting, open };

    // The settings an utterance goes by, read when it starts (or opens).
    struct Pace {
        Clock::duration gap{};     // UTTERANCE_GAP_MS
        Clock::duration frame{};   // one frame period: how long a consumer shows a frame
        Clock::duration margin{};  // UTTERANCE_START_MARGIN_MS
    };

    // A message the loop took (not while muted), as far as the utterance cares.
    struct Message {
        bool has_audio = false;  // audio with samples
        bool ends = false;       // end of speech
    };

    // What becomes of a message taken.
    enum class Verdict {
        due,   // due now, after the messages the start held (released first, in order)
        held,  // held with them: the start still falls short
    };

    // Seconds of audio the batcher's next chunk still needs beyond what the held
    // messages and the one taken bring (negative: by how much they bring more), or
    // nothing when the batcher cannot say (the start is then not held). Asked only
    // while a start may be held.
    using Needed = std::function<std::optional<double>()>;
    // Whether the consumer still holds a frame it has not shown. Asked only when that
    // decides a start.
    using ConsumerHolds = std::function<bool()>;

    // What can end a wait for input before its time, as the loop reads it at that moment.
    struct Outside {
        bool interrupted = false;
        bool muted = false;
        bool stopping = false;   // the frame producer stops
        bool torn_down = false;  // cleanup() dropped the model
        bool exiting = false;    // the interpreter ends
    };

    Stage stage() const { return stage_; }

    // A message taken: held while the utterance starts and its audio still falls short
    // (audio that opens an utterance starts one when a margin is set), else due. Audio
    // keeps the utterance open; an end of speech closes it.
    Verdict take(Message message, const Pace& pace, Clock::time_point now, const Needed& needed,
                 const ConsumerHolds& consumer_holds);

    // A held start whose audio has stalled opens as far as it goes, or ends when its
    // chunk is still short: true when the loop is to release what is held.
    bool release_stalled(Clock::time_point now);
    // The latest end of a take while starting (the clock's end otherwise).
    Clock::time_point take_until() const {
        return stage_ == Stage::starting ? audio_due_ : Clock::time_point::max();
    }

    // Whether the loop waits for this utterance's next audio before it plays idle.
    bool awaits_audio() const { return stage_ == Stage::open && pace_.gap > Clock::duration::zero(); }
    // The wait for the next audio begins (the first call since the last audio).
    void begin_wait(Clock::time_point now);
    // The consumer held a frame at `when`: it had something to show for one frame
    // more, and the gap counts from then. A frame producer running ahead of its
    // consumer thus waits as long after the consumer's last frame as a loop that the
    // consumer drives directly waits after the consumer's request.
    void consumer_held_frames(Clock::time_point when);
    Clock::time_point audio_due() const { return audio_due_; }

    // Whether an interrupt or a mute cuts this utterance (it is not closed).
    bool cut_by(bool interrupted, bool muted) const {
        return stage_ != Stage::closed && (interrupted || muted);
    }
    // What ends a wait for input: a stop, teardown or the interpreter's exit always; an
    // interrupt or a mute within an utterance (which ends it).
    bool ends_wait(const Outside& now) const {
        return now.stopping || now.torn_down || now.exiting || cut_by(now.interrupted, now.muted);
    }

    // Whether the utterance ends, as the loop sees it `now`; it is closed when it does,
    // the loop then releases what its start held, and the next audio opens a new
    // utterance. An interrupt or a mute ends it in any stage. A wait for its next audio
    // that came back without any at `empty_wait` ends an open one once its due time
    // has passed (the gap since the consumer's last frame), or when a stop, teardown or
    // the interpreter's exit ended that wait; time alone ends nothing else, so a
    // message without audio taken during the wait leaves the wait to go on.
    bool ends(const Outside& now, std::optional<Clock::time_point> empty_wait = std::nullopt);

private:
    void close() { stage_ = Stage::closed; }
    // Whether the audio in hand still falls short of the batcher's next chunk plus the
    // margin. A frame the consumer still holds (a producer made it ahead) is shown
    // before the first talking one, so that frame and every later one of the utterance
    // come one frame period later than a consumer driving the loop directly would take
    // them: one frame period of the margin is in hand. (That slack holds only while the
    // wait for the next audio also counts from the consumer's last frame.)
    // Notes whether the chunk's own audio is in hand.
    bool still_short(const Needed& needed, const ConsumerHolds& consumer_holds);
    void open(const Pace& pace) {
        stage_ = Stage::open;
        pace_ = pace;
        waiting_ = false;
    }

    Stage stage_ = Stage::closed;
    Pace pace_;
    bool waiting_ = false;
    bool chunk_in_hand_ = false;  // at the last message a start held
    Clock::time_point audio_due_{};
};

}  // namespace runtime
