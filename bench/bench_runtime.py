"""Velatrix's synchronous frame loop on the 1280 x 720 and the default (512 x 512) sample
models.

1. Talking: four seconds of speech pushed at once, run() iterated to the end-of-speech
   marker, frame by frame (batch_workers 0) and batched (1 and 4 workers). Frames per
   second against a baseline measured in the same run: VideoData.get_blended_frame of
   the talking video alone, over the same recorded frames with one cluster each, on one
   thread (and on a pool of 4 threads for 4 workers). The runtime's own overhead is the
   share of run()'s time spent outside the generator's calls (encoder, cluster index,
   blending), timed inside the same run. Frames are dropped as they come, as a host
   that encodes or sends them does (holding all of them would time fresh pages, not
   the runtime). A batched run holds a chunk's frames at once, each on memory of its
   own: a second baseline holds the same number of blended frames.
2. Latency of the first talking frame of a stream fed in 10 ms pieces: the audio the
   batcher holds back beyond the first frame's own audio, and the processing time from
   the push that releases the first chunk to the first talking frame out of run().
3. How far another Python thread gets while run() makes frames (batched, 1 worker),
   against the same thread running alone: the GIL is held only around Python calls.
4. CPU used by an idle loop whose consumer reports a full buffer (the loop polls at
   every idle timeout), over two seconds, in per cent of one core.
5. Put to frame: a loop waiting for input under an idle timeout of 30 s (only a ring,
   or a slice of its sleep, ends the wait), a message put by push() or by the input
   buffer's own put, and the time until its frame comes out of run(): with the
   runtime's own buffer, the same with put wrapped on the instance (a host's logging,
   calling the original; a host's metrics, putting into the inner queue itself), and a
   ThreadSafeAsyncQueue the host set in the runtime's place. Median and largest of
   PUTS puts, against the own buffer's push in the same run.

Usage: python bench/bench_runtime.py [put-to-frame]   (that section alone)
VELATRIX_TREE names another built tree to measure (bench/tree.py).
"""
import os
import statistics
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import tree  # noqa: E402,F401  (the package's path first: this tree or VELATRIX_TREE's)
from loguru import logger  # noqa: E402
from sample_model import build_sample_model  # noqa: E402
from timing import best_of  # noqa: E402
from velatrix import audio, runtime  # noqa: E402
from velatrix.api import VideoControl  # noqa: E402

RATE = 16000
SECONDS = 4.0
ROUNDS = 3
TALK = "talk"


def speech(seconds, seed=0):
    t = np.arange(int(seconds * RATE)) / RATE
    rng = np.random.default_rng(seed)
    voiced = np.sin(2 * np.pi * 180 * t) * (1 + np.sin(2 * np.pi * 3 * t))
    return (6000 * voiced + rng.normal(0, 800, t.size)).clip(-32768, 32767).astype("<i2")


class TimedGenerator:
    """Wraps the runtime's generator and adds up the time spent in its frame calls."""

    def __init__(self, inner):
        self.inner = inner
        self.seconds = 0.0
        self.largest_batch = 1

    def _timed(self, name):
        call = getattr(self.inner, name)

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                result = call(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
            if name == "process_audio_batch" and result:
                self.largest_batch = max(self.largest_batch, len(result))
            return result

        return timed

    def __getattr__(self, name):
        if name in ("process_audio", "process_audio_batch", "get_original_frame"):
            return self._timed(name)
        return getattr(self.inner, name)


def talking_run(model_path, batch_workers, pcm):
    """(seconds of run(), seconds inside the generator, frames, largest batch of frames)."""
    rt = runtime.Velatrix(model_path=model_path, batch_workers=batch_workers)
    timed = TimedGenerator(rt.generator)
    rt.generator = timed
    next(rt.run())  # warm: first idle frame (decoder start)
    timed.seconds = 0.0
    rt.push_audio(pcm.tobytes(), RATE)
    count = 0
    start = time.perf_counter()
    for frame in rt.run():
        if frame.end_of_speech:
            break
        count += 1
    seconds = time.perf_counter() - start
    rt.generator = timed.inner
    rt.cleanup()
    return seconds, timed.seconds, count, timed.largest_batch


def blend_baseline(model_path, count, threads, held=1, method="get_blended_frame"):
    """Seconds for `count` get_blended_frame calls (or another of the store's calls with
    the same arguments) on the talking video's store, holding the last `held` frames (one
    thread) as a batched run() holds a chunk's."""
    rt = runtime.Velatrix(model_path=model_path)
    store = rt.generator._generator._framiq[TALK]
    clusters = rt.generator._generator._audio_features.num_clusters
    frames = store.num_frames
    requests = [(i % frames, i % clusters) for i in range(count)]

    def one(req):
        return getattr(store, method)(req[0], req[1], clusters)

    one(requests[0])
    if threads == 1:
        def run():
            frames = []
            for req in requests:
                if len(frames) == held:
                    frames.clear()
                frames.append(one(req))
    else:
        pool = ThreadPoolExecutor(threads)

        def run():
            list(pool.map(one, requests))
    try:
        return best_of(run, ROUNDS)
    finally:
        if threads > 1:
            pool.shutdown()
        rt.cleanup()


def talking(model_path, label):
    pcm = speech(SECONDS)
    print(f"-- {label}: talking, {SECONDS:.0f} s of speech")
    base = {}
    for workers in (0, 1, 4):
        runs = [talking_run(model_path, workers, pcm) for _ in range(ROUNDS)]
        seconds, inside, count, batch = min(runs)
        threads = 4 if workers == 4 else 1
        if threads not in base:
            base[threads] = blend_baseline(model_path, count, threads)
        fps, base_fps = count / seconds, count / base[threads]
        mode = "frame by frame" if workers == 0 else f"batched, {workers} worker{'s' * (workers > 1)}"
        print(f"  run() {mode:20s} {fps:7.1f} fps = {fps / base_fps:5.2f} x get_blended_frame alone "
              f"({base_fps:6.1f} fps, {threads} thread{'s' * (threads > 1)}); "
              f"runtime's own share {100 * (seconds - inside) / seconds:4.1f} %")
        if workers == 1:
            held_fps = count / blend_baseline(model_path, count, 1, held=batch)
            print(f"  {'':26s} = {fps / held_fps:5.2f} x get_blended_frame holding {batch} frames "
                  f"at once as the batch does ({held_fps:6.1f} fps)")


def held_back(pcm, piece, fps):
    """Samples pushed before the batcher hands out its first chunk, and that in ms beyond one frame."""
    batcher = audio.AudioStreamBatcher(output_sample_rate=RATE)
    pushed = 0
    while True:
        chunk = pcm[pushed:pushed + piece]
        pushed += chunk.size
        if batcher.push(VideoControl.from_audio(chunk.tobytes(), RATE, False).audio):
            return pushed, 1000 * pushed / RATE - 1000 / fps


def sync_first_frame(model_path, pcm, pushed, piece):
    rt = runtime.Velatrix(model_path=model_path)
    it = rt.run()
    next(it)
    rt.push_audio(pcm[:pushed - piece].tobytes(), RATE, False)
    next(it)  # the loop has taken the first pieces: nothing to play yet
    start = time.perf_counter()
    rt.push_audio(pcm[pushed - piece:pushed].tobytes(), RATE, False)
    while next(it).audio_chunk is None:
        pass
    seconds = time.perf_counter() - start
    rt.cleanup()
    return seconds


def first_frame_latency(model_path, label):
    print(f"-- {label}: first talking frame of a stream fed in 10 ms pieces")
    settings = runtime.load_settings()
    fps = settings.FPS
    piece = RATE // 100
    pcm = speech(1.0, seed=1)
    pushed, held_ms = held_back(pcm, piece, fps)
    processing_ms = 1000 * min(sync_first_frame(model_path, pcm, pushed, piece) for _ in range(ROUNDS))
    print(f"  audio held back {held_ms:5.1f} ms (pushed {1000 * pushed / RATE:.0f} ms for the first "
          f"{1000 / fps:.0f} ms frame) + processing {processing_ms:5.1f} ms = {held_ms + processing_ms:5.1f} ms")


def other_thread_progress(model_path, label):
    stop = threading.Event()
    counts = []

    def count():
        n = 0
        while not stop.is_set():
            n += 1
        counts.append(n)

    def counted(work):
        stop.clear()
        thread = threading.Thread(target=count)
        start = time.perf_counter()
        thread.start()
        work()
        stop.set()
        thread.join()
        return counts[-1] / (time.perf_counter() - start)

    pcm = speech(SECONDS)
    alone = counted(lambda: time.sleep(1.0))
    busy = counted(lambda: talking_run(model_path, 1, pcm))
    print(f"-- {label}: a Python thread keeps {100 * busy / alone:4.1f} % of its pace while run() talks")


def idle_cpu(model_path, label):
    rt = runtime.Velatrix(model_path=model_path)
    polls = []
    it = rt.run(lambda: polls.append(1) or False)
    thread = threading.Thread(target=lambda: next(it))
    thread.start()
    time.sleep(0.2)
    wall, cpu, count = time.perf_counter(), time.process_time(), len(polls)
    time.sleep(2.0)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    count = len(polls) - count
    rt.flush()
    thread.join()
    rt.cleanup()
    print(f"-- {label}: idle loop, consumer buffer full: {100 * cpu / wall:4.1f} % of one core, "
          f"{count / wall:6.0f} polls/s at an idle timeout of {1000 * rt._idle_timeout:.0f} ms")


PUTS = 20


def logged(buffer):
    original = buffer.put
    buffer.put = lambda item, *args, **kwargs: original(item, *args, **kwargs)
    return buffer


def counted(buffer):
    buffer.put = lambda item, *args, **kwargs: buffer._queue.put(item)
    return buffer


PUT_BUFFERS = {
    "own buffer": lambda rt: rt._input_buffer,
    "put wrapped, calling it": lambda rt: logged(rt._input_buffer),
    "put wrapped, past it": lambda rt: counted(rt._input_buffer),
    "host-set buffer": lambda rt: runtime.ThreadSafeAsyncQueue(),
}


def put_to_frame(model_path, kind, how):
    """Seconds from each put to its frame out of run(), PUTS times."""
    rt = runtime.Velatrix(model_path=model_path)
    rt._input_buffer = PUT_BUFFERS[kind](rt)
    rt.set_idle_timeout(30)
    it = rt.run()
    delays = []
    for i in range(PUTS):
        out = {}
        thread = threading.Thread(target=lambda: out.setdefault("frame", next(it)))
        thread.start()
        time.sleep(0.02)  # the loop waits by now
        control = VideoControl(message_id=f"put {i}")
        start = time.perf_counter()
        rt.push(control) if how == "push" else rt._input_buffer.put(control)
        thread.join()
        delays.append(time.perf_counter() - start)
        assert out["frame"].source_message_id == control.message_id
    rt.cleanup()
    return delays


def put_to_frame_figures(model_path, label):
    print(f"-- {label}: put to frame, the loop waiting under an idle timeout of 30 s ({PUTS} puts each)")
    base = None
    for kind in PUT_BUFFERS:
        for how in ("push", "buffer.put"):
            delays = put_to_frame(model_path, kind, how)
            median = statistics.median(delays)
            base = base or median
            print(f"  {kind:24s} {how:10s} median {1000 * median:5.1f} ms ({median / base:5.1f} x the own "
                  f"buffer's push), largest {1000 * max(delays):5.1f} ms")


def main():
    logger.remove()
    print(tree.describe())
    if sys.argv[1:] == ["put-to-frame"]:
        with tempfile.TemporaryDirectory() as tmp:
            model = build_sample_model(os.path.join(tmp, "default.imx"))
            put_to_frame_figures(str(model.path), "512 x 512 model")
        return
    with tempfile.TemporaryDirectory() as tmp:
        models = [
            (build_sample_model(os.path.join(tmp, "wide.imx"), size=(1280, 720)), "1280 x 720 model"),
            (build_sample_model(os.path.join(tmp, "default.imx")), "512 x 512 model"),
        ]
        for model, label in models:
            talking(str(model.path), label)
            first_frame_latency(str(model.path), label)
            other_thread_progress(str(model.path), label)
        idle_cpu(str(models[1][0].path), models[1][1])
        put_to_frame_figures(str(models[1][0].path), models[1][1])


if __name__ == "__main__":
    main()
