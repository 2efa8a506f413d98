"""Frames of one control message: process(), its cut-offs, idle frames and frame choice."""
import itertools

import numpy as np
import pytest

from fixtures.runtime_fakes import FakeBatcher, FakeGraph, make_runtime, samples
from velatrix import audio
from velatrix.api import AudioChunk, VideoControl


def audio_message(**fields):
    # The batcher fake decides the chunks; the message only needs to carry audio.
    return VideoControl(audio=AudioChunk(data=samples(1)), **fields)


def frames_of(rt, control):
    return list(rt.process(control))


def sizes(frames):
    return [len(f.audio_chunk.data) for f in frames]


@pytest.mark.parametrize("batch_workers", [0, 1])
@pytest.mark.parametrize("fps, unpadded, expected, per_frame", [
    (25, 3500, [640] * 5, None),              # the last 300 samples are no whole frame
    (30, 1700, [533, 533, 534], None),
    (30, 3200, [533] * 5 + [535], None),
    (30, 16000, [533] * 29 + [543], None),    # a float samples-per-frame made this 29 frames
    # A host that changes the runtime's field gets frames of that size.
    (25, 3500, [800] * 4, 800),
    (25, 3500, [700] * 5, 700.0),
    (30, 16000, [800] * 18 + [809], 800.5),   # 19 frames span 15209.5, cut to 15209 samples
])
def test_whole_frames_and_their_split(monkeypatch, batch_workers, fps, unpadded, expected, per_frame):
    rt = make_runtime(monkeypatch, batch_workers=batch_workers, FPS=fps)
    if per_frame is not None:
        rt._sample_per_video_frame = per_frame
    pushed = samples(unpadded)
    rt.audio_batcher = FakeBatcher(pushes=[[pushed]])
    frames = frames_of(rt, audio_message())
    assert sizes(frames) == expected
    assert [f.frame_index for f in frames] == list(range(len(expected)))
    assert np.array_equal(np.concatenate([f.audio_chunk.data for f in frames]), pushed[:sum(expected)])
    assert [f.audio_chunk.last_chunk for f in frames] == [False] * (len(expected) - 1) + [True]
    assert {f.audio_chunk.sample_rate for f in frames} == {16000}
    made = rt.generator.calls
    if batch_workers:
        assert [c[0] for c in made] == ["process_audio_batch"]
        assert made[0][2:] == (list(range(len(expected))), batch_workers)
    else:
        assert [c[0] for c in made] == ["process_audio"] * len(expected)


@pytest.mark.parametrize("control, pushes, flushed, expected", [
    # nothing to say: one idle frame
    (VideoControl(), [], None, ["idle"]),
    (VideoControl(end_of_speech=True), [], None, ["idle"]),
    # an end of speech plays out what the batcher holds, with no idle frame
    (VideoControl(end_of_speech=True), [], 1280, ["talk", "talk"]),
    # audio too short for a frame: nothing at all
    (audio_message(), [[100]], None, []),
    # audio that ends the speech also plays out the batcher's tail
    (audio_message(end_of_speech=True), [[640]], 1280, ["talk", "talk", "talk"]),
])
def test_idle_and_end_of_speech_rules(monkeypatch, control, pushes, flushed, expected):
    rt = make_runtime(monkeypatch, batch_workers=0)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(n) for n in p] for p in pushes],
                                   flushed=None if flushed is None else samples(flushed))
    frames = frames_of(rt, control)
    kinds = ["idle" if f.audio_chunk is None else "talk" for f in frames]
    assert kinds == expected
    for f in frames:
        assert f.source_message_id == control.message_id
        if f.audio_chunk is None:
            assert f.frame_index == 0 and f.bgr_image["how"] == "orig"


@pytest.mark.parametrize("batch_workers, images, cuts, planned", [
    # frame by frame: the rest of the chunk in work and the next chunk go out without images
    (0, 1, [(0, 640, 1), (1, 0, 1)], 1),
    # a batch already made plays out; the next chunk is cut before its planning
    (1, 5, [(1, 0, 5)], 5),
])
def test_mute_after_the_first_frame(monkeypatch, batch_workers, images, cuts, planned):
    rt = make_runtime(monkeypatch, batch_workers=batch_workers)
    chunks = [samples(3200), samples(3200, start=3200)]
    rt.audio_batcher = FakeBatcher(pushes=[chunks])
    it = rt.process(audio_message())
    head = next(it)
    rt.set_muted(True)
    frames = [head] + list(it)
    assert head.frame_index == 0
    assert [f.bgr_image is not None for f in frames] == [True] * images + [False] * len(cuts)
    for f, (chunk, start, index) in zip(frames[images:], cuts):
        assert np.array_equal(f.audio_chunk.data, chunks[chunk][start:])
        assert (f.frame_index, f.audio_chunk.last_chunk) == (index, True)
    assert len(rt.video_graph.requests) == planned
    assert len(rt.generator.calls) == 1   # the one frame, or the one batch, with images


@pytest.mark.parametrize("batch_workers, taken_first, images_after, cut_chunk, cut_from", [
    (2, 0, 0, 0, 0),    # during the batch's planning: the chunk's audio goes out without images
    (1, 1, 4, 1, 0),    # after a batch was made: its other frames still come
    (0, 1, 0, 0, 640),  # frame by frame: cut at the next frame
])
def test_an_interrupt_ends_the_message_it_lands_in(monkeypatch, batch_workers, taken_first, images_after,
                                                   cut_chunk, cut_from):
    rt = make_runtime(monkeypatch, batch_workers=batch_workers)
    chunks = [samples(3200, start=3200 * i) for i in range(3)]
    rt.audio_batcher = FakeBatcher(pushes=[chunks])
    if not taken_first:
        rt.video_graph.on_plan = lambda n: rt.interrupt() if n == 1 else None
    it = rt.process(audio_message())
    head = [next(it) for _ in range(taken_first)]
    if taken_first:
        rt.interrupt()
    rest = list(it)
    # The rest of the chunk in work comes once without an image; the later chunks of
    # the message are dropped, as the interrupt drops queued messages.
    assert [f.bgr_image is not None for f in rest] == [True] * images_after + [False]
    cut = rest[-1]
    assert np.array_equal(cut.audio_chunk.data, chunks[cut_chunk][cut_from:]) and cut.audio_chunk.last_chunk
    assert cut.frame_index == len(head) + images_after
    assert not rt.interrupt_event.is_set()


def test_plan_over_two_videos_is_made_frame_by_frame_with_the_flags_tested(monkeypatch):
    rt = make_runtime(monkeypatch, batch_workers=4)
    rt.video_graph.videos_for = lambda n: "talk" if n % 2 == 0 else "other"
    chunk = samples(3200)
    rt.audio_batcher = FakeBatcher(pushes=[[chunk]])
    it = rt.process(audio_message())
    made = [next(it), next(it)]
    rt.set_muted(True)
    cut = list(it)
    assert [(f.bgr_image["video"], f.bgr_image["how"]) for f in made] == [("talk", "talk"), ("other", "talk")]
    assert [c[0] for c in rt.generator.calls] == ["process_audio"] * 2
    assert len(cut) == 1 and np.array_equal(cut[0].audio_chunk.data, chunk[1280:])


def test_cut_at_the_first_frame(monkeypatch):
    rt = make_runtime(monkeypatch, batch_workers=0)
    rt.set_muted(True)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(1280)]], flushed=samples(1280))
    with_audio = frames_of(rt, audio_message())
    assert [(f.bgr_image, f.frame_index) for f in with_audio] == [(None, 0)]
    ends = frames_of(rt, VideoControl(end_of_speech=True))
    assert [(f.bgr_image is None, f.audio_chunk is None, f.frame_index) for f in ends] == [
        (True, False, 0), (False, True, 0)]


@pytest.mark.parametrize("process_idle, video, expected", [
    (True, "talk", ("process_audio", "talk")),
    (True, "nowhere", ("get_original_frame", "orig")),  # unknown to the graph
    (True, "idle", ("get_original_frame", "orig")),     # no lip-sync data
    (False, "talk", ("get_original_frame", "orig")),
])
def test_idle_frame_image(monkeypatch, process_idle, video, expected):
    rt = make_runtime(monkeypatch, PROCESS_IDLE_VIDEO=process_idle)
    frames = frames_of(rt, VideoControl(target_video=video))
    assert (rt.generator.calls[0][0], frames[0].bgr_image["how"]) == expected
    if expected[0] == "process_audio":
        assert rt.generator.mels[0] is rt.silent_mel_chunk


def test_silent_mel_chunk_is_computed_once(monkeypatch):
    rt = make_runtime(monkeypatch, PROCESS_IDLE_VIDEO=True, INPUT_SAMPLE_RATE=24000)
    real = audio.get_mel_chunks
    seen = []
    monkeypatch.setattr(audio, "get_mel_chunks", lambda x, fps: seen.append((x.dtype, x.size, fps)) or real(x, fps=fps))
    for _ in range(2):
        frames_of(rt, VideoControl(target_video="talk"))
    assert seen == [(np.float32, 24000, 25)]
    assert vars(rt)["silent_mel_chunk"].shape == (80, 16)


def test_talking_frames_go_to_the_default_video_without_an_action(monkeypatch):
    rt = make_runtime(monkeypatch, batch_workers=0)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(1280)]])
    frames_of(rt, audio_message(action="wave"))
    rt.video_graph.videos_script.default_video = ""
    rt.audio_batcher = FakeBatcher(pushes=[[samples(640)]])
    frames_of(rt, audio_message(action="wave"))
    assert [(r["target"], r["action"]) for r in rt.video_graph.requests] == [("talk", None)] * 2 + [("idle", None)]


def test_a_repeated_action_is_requested_once(monkeypatch):
    rt = make_runtime(monkeypatch, batch_workers=0)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(1280)]])
    frames_of(rt, audio_message(target_video="talk", action="wave"))
    frames_of(rt, VideoControl(target_video="talk", action="wave"))
    assert [r["action"] for r in rt.video_graph.requests] == ["wave", None, None]
    assert rt.logs.lines.count(("debug", "Getting next frame for control: talk wave")) == 1


def test_a_failing_generator_ends_the_sequence(monkeypatch):
    rt = make_runtime(monkeypatch, batch_workers=0)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(1280)]])

    def broken(*args):
        raise OSError("decoder gone")

    rt.generator.process_audio = broken
    it = rt.process(audio_message())
    with pytest.raises(OSError, match="decoder gone"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_process_is_lazy(monkeypatch):
    rt = make_runtime(monkeypatch)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(640)]])
    it = rt.process(audio_message())
    assert rt.video_graph.requests == [] and len(rt.audio_batcher.pushes) == 1
    it.close()
    assert list(it) == [] and len(rt.audio_batcher.pushes) == 1


def test_model_torn_down_between_frames_ends_the_message(monkeypatch):
    rt = make_runtime(monkeypatch, batch_workers=0)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(3200)]])
    it = rt.process(audio_message())
    next(it)
    rt.cleanup()
    assert list(it) == []


@pytest.mark.parametrize("batch_workers", [0, 1])
def test_last_chunk_marks_the_end_of_every_chunk(monkeypatch, batch_workers):
    rt = make_runtime(monkeypatch, batch_workers=batch_workers)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(1280), samples(1920)]])
    frames = frames_of(rt, audio_message())
    assert [f.audio_chunk.last_chunk for f in frames] == [False, True, False, False, True]
    assert [f.frame_index for f in frames] == [0, 1, 2, 3, 4]


def record_pushes(monkeypatch, rt):
    """Sample counts of what the batcher is given, push by push."""
    counts, push = [], rt.audio_batcher.push

    def recorded(audio):
        counts.append(len(memoryview(audio.data).cast("B")) // 2)
        return push(audio)

    monkeypatch.setattr(rt.audio_batcher, "push", recorded)
    return counts


@pytest.mark.parametrize("kind, rate", [
    (np.asarray, 16000), (bytes, 16000), (lambda a: memoryview(a.tobytes()), 16000), (np.asarray, np.int32(16000)),
])
def test_a_long_push_goes_to_the_batcher_in_pieces_and_plays_whole(monkeypatch, kind, rate):
    rt = make_runtime(monkeypatch, batch_workers=1)
    pushes = record_pushes(monkeypatch, rt)
    spoken = samples(16000 * 20 + 8000)
    message = VideoControl(audio=AudioChunk(data=kind(spoken), sample_rate=rate), end_of_speech=True)
    played = np.concatenate([f.audio_chunk.data for f in frames_of(rt, message)])
    assert pushes == [160000, 160000, 8000]       # ten seconds at a time
    assert np.array_equal(played[:spoken.size], spoken) and not played[spoken.size:].any()


def test_an_interrupt_in_a_long_push_leaves_the_rest_unfed(monkeypatch):
    rt = make_runtime(monkeypatch, batch_workers=1)
    pushes = record_pushes(monkeypatch, rt)
    it = rt.process(VideoControl.from_audio(samples(16000 * 120).tobytes(), 16000))
    next(it)
    rt.interrupt()
    rest = list(itertools.islice(it, 50))
    assert pushes == [160000]
    # The rest of the first chunk's batch (200 ms at 25 fps), then its audio-only frame.
    assert [f.bgr_image is None for f in rest] == [False] * 4 + [True]
