/*
 * Carries out the utterance's stage changes: take moves the stage on each message, release_stalled
 * and ends act on the clock, and every wait reads or pushes audio_due_. still_short is the one
 * place where the batcher's need, the margin and the consumer's held frame meet.
 */
#include "runtime/utterance.hpp"

#include <algorithm>

namespace runtime {

namespace {

double seconds(Utterance::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Utterance::Verdict Utterance::take(Message message, const Pace& pace, Clock::time_point now, const Needed& needed,
                                   const ConsumerHolds& consumer_holds) {
    const bool speech = message.has_audio && !message.ends;
    if (stage_ == Stage::starting) {
        if (speech && still_short(needed, consumer_holds)) {
            // Each further held message pushes the stall deadline out again by gap plus margin.
            audio_due_ = now + pace_.gap + pace_.margin;  // more of the start's audio came
            return Verdict::held;
        }
    } else if (speech && stage_ == Stage::closed && pace.margin > Clock::duration::zero()) {
        stage_ = Stage::starting;
        pace_ = pace;
        audio_due_ = now + pace_.gap + pace_.margin;
        if (still_short(needed, consumer_holds)) return Verdict::held;
        // The audio already covers chunk and margin, so the start is dropped and the steps below
        // open the utterance directly.
        stage_ = Stage::closed;
    }
    if (message.ends) {
        close();
    } else if (message.has_audio) {
        open(pace);
    } else if (stage_ == Stage::starting) {
        open(pace_);  // released by a message without audio: at the pace it started with
    }
    return Verdict::due;
}

bool Utterance::release_stalled(Clock::time_point now) {
    if (stage_ != Stage::starting || now < audio_due_) return false;
    if (chunk_in_hand_)
        open(pace_);
    else
        close();
    return true;
}

bool Utterance::ends(const Outside& now, std::optional<Clock::time_point> empty_wait) {
    bool cut = cut_by(now.interrupted, now.muted);
    bool gap_passed = stage_ == Stage::open && empty_wait &&
                      (*empty_wait >= audio_due_ || now.stopping || now.torn_down || now.exiting);
    if (!cut && !gap_passed) return false;
    close();
    return true;
}

void Utterance::begin_wait(Clock::time_point now) {
    if (waiting_) return;
    waiting_ = true;
    audio_due_ = now + pace_.gap;
}

void Utterance::consumer_held_frames(Clock::time_point when) {
    // This only moves the deadline later: an earlier report never shortens the wait.
    audio_due_ = std::max(audio_due_, when + pace_.frame + pace_.gap);
}

bool Utterance::still_short(const Needed& needed, const ConsumerHolds& consumer_holds) {
    std::optional<double> need = needed();
    if (!need) return false;
    // Sums of pieces' durations are not exact: a nanosecond short counts as in hand.
    constexpr double kSlack = 1e-9;
    chunk_in_hand_ = *need <= kSlack;
    // A need of 0.02 s with a 0.1 s margin leaves the start 0.12 s short; a surplus of 0.05 s
    // (need -0.05) against a 0.04 s margin gives -0.01, so nothing is held.
    double short_by = *need + seconds(pace_.margin);
    if (short_by <= kSlack) return false;
    // Need -0.01 s, margin 0.04 s and a frame of about 0.033 s leave it 0.03 s short, within one
    // frame, so a frame the consumer holds releases the start.
    bool frame_in_hand = chunk_in_hand_ && short_by <= seconds(pace_.frame) + kSlack;
    return !(frame_in_hand && consumer_holds());
}

}  // namespace runtime
