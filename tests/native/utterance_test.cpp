// The utterance policy alone, on a clock of its own: no model, no interpreter. Run by
// tests/test_utterance_policy.py; exits non-zero with the failed checks listed.
#include "runtime/utterance.hpp"

#include <cstdio>
#include <optional>

using runtime::Utterance;
using Clock = Utterance::Clock;
using std::chrono::milliseconds;

namespace {

int failures = 0;

void check(bool ok, const char* what, int line) {
    if (ok) return;
    ++failures;
    std::fprintf(stderr, "line %d: %s\n", line, what);
}
#define CHECK(x) check((x), #x, __LINE__)

const Clock::time_point t0{};
const Utterance::Pace pace{milliseconds(40), milliseconds(40), milliseconds(30)};
const Utterance::Message speech{true, false};
const Utterance::Message end_of_speech{false, true};
const Utterance::Message no_audio{false, false};

// A batcher that needs `seconds` more; a consumer that holds a frame or not; each
// counts how often it is asked.
struct Asked {
    std::optional<double> seconds;
    bool holds = false;
    int needed = 0, consumer = 0;
    Utterance::Needed need() {
        return [this] { return ++needed, seconds; };
    }
    Utterance::ConsumerHolds holding() {
        return [this] { return ++consumer, holds; };
    }
};

Utterance::Verdict take(Utterance& u, Utterance::Message m, Asked& a, Clock::time_point now = t0,
                        const Utterance::Pace& p = pace) {
    return u.take(m, p, now, a.need(), a.holding());
}

void a_start_is_held_until_its_margin_is_in_hand() {
    Utterance u;
    Asked a{0.0};  // the chunk's audio is in, the 30 ms margin is not
    CHECK(take(u, speech, a) == Utterance::Verdict::held);
    CHECK(u.stage() == Utterance::Stage::starting);
    CHECK(u.take_until() == t0 + milliseconds(70));  // the gap and the margin
    a.seconds = -0.02;  // 10 ms short still
    CHECK(take(u, speech, a, t0 + milliseconds(20)) == Utterance::Verdict::held);
    CHECK(u.take_until() == t0 + milliseconds(90));  // moved on by the audio that came
    a.seconds = -0.03;
    CHECK(take(u, speech, a) == Utterance::Verdict::due);
    CHECK(u.stage() == Utterance::Stage::open);
}

void what_releases_a_start_at_once() {
    struct Case {
        const char* name;
        Utterance::Message message;
        Utterance::Stage after;
    } cases[] = {
        {"end of speech", end_of_speech, Utterance::Stage::closed},
        {"message without audio", no_audio, Utterance::Stage::open},
    };
    for (const Case& c : cases) {
        Utterance u;
        Asked a{1.0};
        CHECK(take(u, speech, a) == Utterance::Verdict::held);
        bool released = take(u, c.message, a) == Utterance::Verdict::due && u.stage() == c.after;
        check(released, c.name, __LINE__);
    }
}

void a_start_plays_at_once_without_a_margin_or_a_batcher_that_says() {
    Utterance::Pace no_margin = pace;
    no_margin.margin = Clock::duration::zero();
    Utterance u;
    Asked a{1.0};
    CHECK(take(u, speech, a, t0, no_margin) == Utterance::Verdict::due && a.needed == 0);
    Utterance v;
    Asked cannot_say{std::nullopt};
    CHECK(take(v, speech, cannot_say) == Utterance::Verdict::due && v.stage() == Utterance::Stage::open);
}

void a_frame_the_consumer_holds_counts_for_one_frame_of_the_margin() {
    // At a 30 ms margin and 40 ms frames. The consumer's frame stands in for up to one
    // frame of the margin, never for the chunk's own audio.
    struct Case {
        const char* name;
        double need;  // what the batcher's next chunk still needs, s
        bool holds;
        Utterance::Verdict verdict;
        bool consumer_asked;
    } cases[] = {
        {"short by the margin alone, a frame held", 0.0, true, Utterance::Verdict::due, true},
        {"short by the margin alone, no frame held", 0.0, false, Utterance::Verdict::held, true},
        {"short by less than the margin, a frame held", -0.01, true, Utterance::Verdict::due, true},
        {"chunk 5 ms short, within a frame with the margin", 0.005, true, Utterance::Verdict::held, false},
        {"chunk 20 ms short, beyond a frame with the margin", 0.02, true, Utterance::Verdict::held, false},
    };
    for (const Case& c : cases) {
        Utterance u;
        Asked a{c.need, c.holds};
        check(take(u, speech, a) == c.verdict, c.name, __LINE__);
        check((a.consumer > 0) == c.consumer_asked, c.name, __LINE__);
    }
}

void a_stalled_start_opens_as_far_as_it_goes() {
    // Stalled with its chunk in hand it opens with what it has; with the chunk still
    // short there is no frame to show, and the audio that follows is held again.
    struct Case {
        const char* name;
        double need;
        Utterance::Stage after;
    } cases[] = {
        {"chunk in hand, margin short", -0.01, Utterance::Stage::open},
        {"chunk short", 0.005, Utterance::Stage::closed},
    };
    for (const Case& c : cases) {
        Utterance u;
        Asked a{c.need};
        check(take(u, speech, a) == Utterance::Verdict::held, c.name, __LINE__);
        check(!u.release_stalled(t0 + milliseconds(69)), c.name, __LINE__);
        check(u.release_stalled(t0 + milliseconds(70)) && u.stage() == c.after, c.name, __LINE__);
        check(u.awaits_audio() == (c.after == Utterance::Stage::open), c.name, __LINE__);
        check(!u.release_stalled(t0 + milliseconds(80)), c.name, __LINE__);
    }
    // The chunk's audio as the last message held found it: here the first falls short,
    // the second brings the chunk.
    Utterance u;
    Asked a{0.005};
    take(u, speech, a);
    a.seconds = -0.01;
    CHECK(take(u, speech, a, t0 + milliseconds(20)) == Utterance::Verdict::held);
    CHECK(u.release_stalled(t0 + milliseconds(90)) && u.stage() == Utterance::Stage::open);
    // Ended short, the next audio starts anew and is held for its margin.
    Utterance v;
    Asked b{0.05};
    take(v, speech, b);
    CHECK(v.release_stalled(t0 + milliseconds(70)));
    b.seconds = 0.0;
    CHECK(take(v, speech, b, t0 + milliseconds(200)) == Utterance::Verdict::held);
    CHECK(v.take_until() == t0 + milliseconds(270));
}

void the_gap_counts_from_the_consumers_last_frame() {
    Utterance u;
    Asked a{-1.0};
    take(u, speech, a);
    CHECK(u.awaits_audio());
    u.begin_wait(t0 + milliseconds(100));
    CHECK(u.audio_due() == t0 + milliseconds(140));
    u.begin_wait(t0 + milliseconds(120));  // the same wait: its due time stays
    CHECK(u.audio_due() == t0 + milliseconds(140));
    u.consumer_held_frames(t0 + milliseconds(130));  // a frame shown until 170 ms
    CHECK(u.audio_due() == t0 + milliseconds(210));
    u.consumer_held_frames(t0 + milliseconds(10));  // an older take moves nothing back
    CHECK(u.audio_due() == t0 + milliseconds(210));
    take(u, speech, a);  // audio came: the next wait is counted anew
    u.begin_wait(t0 + milliseconds(300));
    CHECK(u.audio_due() == t0 + milliseconds(340));
}

void what_ends_a_wait() {
    Utterance closed;
    Utterance open;
    Asked a{-1.0};
    take(open, speech, a);
    struct Case {
        const char* name;
        Utterance::Outside outside;
        bool ends_closed, ends_open;
    } cases[] = {
        {"nothing", {}, false, false},
        {"interrupt", {true, false, false, false, false}, false, true},
        {"mute", {false, true, false, false, false}, false, true},
        {"stop", {false, false, true, false, false}, true, true},
        {"teardown", {false, false, false, true, false}, true, true},
        {"exit", {false, false, false, false, true}, true, true},
    };
    for (const Case& c : cases) {
        check(closed.ends_wait(c.outside) == c.ends_closed, c.name, __LINE__);
        check(open.ends_wait(c.outside) == c.ends_open, c.name, __LINE__);
    }
    CHECK(open.cut_by(true, false) && !closed.cut_by(true, true));
}

// Each stage as the loop may find it: closed, starting (its first audio held) and open
// with a wait for the next audio begun at t0 (due at 40 ms).
Utterance in_stage(Utterance::Stage stage) {
    Utterance u;
    Asked a{stage == Utterance::Stage::starting ? 1.0 : -1.0};
    if (stage != Utterance::Stage::closed) take(u, speech, a);
    if (stage == Utterance::Stage::open) u.begin_wait(t0);
    return u;
}

void what_ends_an_utterance() {
    using Stage = Utterance::Stage;
    const Utterance::Outside nothing{}, interrupt{true}, mute{false, true}, stop{false, false, true},
        teardown{false, false, false, true}, exit{false, false, false, false, true};
    const std::optional<Clock::time_point> asked{}, before_due{t0 + milliseconds(39)}, at_due{t0 + milliseconds(40)};
    struct Case {
        const char* name;
        Stage stage;
        Utterance::Outside outside;
        std::optional<Clock::time_point> empty_wait;
        bool ends;
    } cases[] = {
        {"closed: an interrupt", Stage::closed, interrupt, asked, false},
        {"closed: a mute", Stage::closed, mute, asked, false},
        {"starting: an interrupt", Stage::starting, interrupt, asked, true},
        {"starting: a mute", Stage::starting, mute, asked, true},
        {"starting: a stop", Stage::starting, stop, asked, false},
        {"open: nothing", Stage::open, nothing, asked, false},
        {"open: an interrupt", Stage::open, interrupt, asked, true},
        {"open: a mute", Stage::open, mute, asked, true},
        {"open: an empty wait before the due time", Stage::open, nothing, before_due, false},
        {"open: an empty wait at the due time", Stage::open, nothing, at_due, true},
        {"open: a stop ends the wait", Stage::open, stop, before_due, true},
        {"open: teardown ends the wait", Stage::open, teardown, before_due, true},
        {"open: the exit ends the wait", Stage::open, exit, before_due, true},
        {"open: a stop outside a wait", Stage::open, stop, asked, false},
    };
    for (const Case& c : cases) {
        Utterance u = in_stage(c.stage);
        bool ends = u.ends(c.outside, c.empty_wait);
        check(ends == c.ends, c.name, __LINE__);
        check(u.stage() == (c.ends ? Stage::closed : c.stage), c.name, __LINE__);
    }
    // Past its due time an open utterance ends only by a wait that came back empty: a
    // message without audio taken meanwhile leaves its wait to go on.
    Utterance u = in_stage(Stage::open);
    Asked a{-1.0};
    take(u, no_audio, a, t0 + milliseconds(50));
    CHECK(!u.ends(nothing) && u.stage() == Stage::open);
    CHECK(u.ends(nothing, t0 + milliseconds(50)));
    // The next audio after an end starts anew, held until its margin is in hand.
    Asked short_of_margin{0.0};
    CHECK(take(u, speech, short_of_margin) == Utterance::Verdict::held);
}

void a_gap_of_zero_waits_for_no_audio() {
    Utterance::Pace no_gap = pace;
    no_gap.gap = Clock::duration::zero();
    Utterance u;
    Asked a{-1.0};
    take(u, speech, a, t0, no_gap);
    CHECK(u.stage() == Utterance::Stage::open && !u.awaits_audio());
}

}  // namespace

int main() {
    a_start_is_held_until_its_margin_is_in_hand();
    what_releases_a_start_at_once();
    a_start_plays_at_once_without_a_margin_or_a_batcher_that_says();
    a_frame_the_consumer_holds_counts_for_one_frame_of_the_margin();
    a_stalled_start_opens_as_far_as_it_goes();
    the_gap_counts_from_the_consumers_last_frame();
    what_ends_a_wait();
    what_ends_an_utterance();
    a_gap_of_zero_waits_for_no_audio();
    if (failures) std::fprintf(stderr, "%d failed\n", failures);
    return failures ? 1 : 0;
}
