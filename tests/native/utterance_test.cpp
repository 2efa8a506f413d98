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
    for (bool holds : {true, false}) {
        Utterance u;
        Asked a{0.0, holds};  // short by the margin alone, less than a frame
        CHECK(take(u, speech, a) == (holds ? Utterance::Verdict::due : Utterance::Verdict::held));
        CHECK(a.consumer == 1);
    }
    Utterance u;
    Asked more_than_a_frame{0.02, true};  // the chunk itself is short: the consumer is not asked
    CHECK(take(u, speech, more_than_a_frame) == Utterance::Verdict::held && more_than_a_frame.consumer == 0);
}

void a_stalled_start_opens_as_far_as_it_goes() {
    Utterance u;
    Asked a{1.0};
    take(u, speech, a);
    CHECK(!u.release_stalled(t0 + milliseconds(69)));
    CHECK(u.release_stalled(t0 + milliseconds(70)));
    CHECK(u.stage() == Utterance::Stage::open && u.awaits_audio());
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
    a_gap_of_zero_waits_for_no_audio();
    if (failures) std::fprintf(stderr, "%d failed\n", failures);
    return failures ? 1 : 0;
}
