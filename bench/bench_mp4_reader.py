"""MP4VideoReader throughput on a 1280 x 720 H.264 video of 250 frames, and opening a
10-minute one.

Figures are ratios against a baseline measured in the same run: FFmpeg decoding plus
BGR24 conversion of the same file without Python (bench/baseline_decode.cpp, built
here with the system's FFmpeg), and, for reference, the `ffmpeg` command writing
raw bgr24 frames to /dev/null.

  sequential   get(0), get(1), ..., get(249) on a fresh reader (cache off)
  ping-pong    0 .. 249 .. 0, twice, cache on (each frame decoded once)
  random       60 random indices, cache off (keyframe seek + forward decode), on the
               constant-rate video and on the same pattern at a variable rate (jitter,
               frames dropped as a phone drops them), each against its own decode
               baseline (the irregular timing changes what the encoder spends)
  threads      sequential get with decoder_threads 0 (automatic), 1 and 2: CPU time
               per frame (all threads of the process), against the automatic mode's
  opening      frame_count 0 on a 10-minute 720p video: the frame table read from the
               container, against counting by decoding (the same video cut one packet
               short, whose index then lacks a frame)
"""
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fixtures.videos import make_test_pattern, truncate_at_packet  # noqa: E402
from velatrix.engine.quillon import MP4VideoReader  # noqa: E402

FRAMES = 250
RUNS = 3
LONG_FRAMES = 25 * 600  # 10 minutes at 25 frames per second
VFR = "(N+2*floor(N/7)+floor(N/13)+0.4*sin(2.1*N))/25/TB"


def build_baseline(workdir):
    exe = os.path.join(workdir, "baseline_decode")
    flags = subprocess.run(
        ["pkg-config", "--cflags", "--libs", "libavformat", "libavcodec", "libswscale",
         "libavutil"], check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-O2", "-std=c++17", os.path.join(HERE, "baseline_decode.cpp"),
                    "-o", exe] + flags, check=True)
    return exe


def best(fn):
    return min(fn() for _ in range(RUNS))


def baseline_seconds(exe, path):
    def run():
        frames, secs = subprocess.run([exe, path], check=True, capture_output=True,
                                      text=True).stdout.split()
        assert int(frames) == FRAMES, frames
        return float(secs)
    return best(run)


def cli_seconds(path):
    def run():
        t = time.perf_counter()
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-threads", "0", "-i", path,
                        "-f", "rawvideo", "-pix_fmt", "bgr24", "-y", "/dev/null"], check=True)
        return time.perf_counter() - t
    return best(run)


def sequential_seconds(path):
    def run():
        t = time.perf_counter()
        with MP4VideoReader(path, frame_count=FRAMES) as r:
            for k in range(FRAMES):
                r.get(k)
        return time.perf_counter() - t
    return best(run)


def ping_pong_seconds(path):
    order = (list(range(FRAMES)) + list(range(FRAMES - 2, 0, -1))) * 2
    def run():
        t = time.perf_counter()
        with MP4VideoReader(path, frame_count=FRAMES, cache_frames=True) as r:
            for k in order:
                r.get(k)
        return time.perf_counter() - t
    return best(run), len(order)


def cpu_per_frame(path, threads):
    """Least process CPU time per frame of a sequential pass, over RUNS passes."""
    def run():
        with MP4VideoReader(path, frame_count=FRAMES, decoder_threads=threads) as r:
            cpu = time.process_time()
            for k in range(FRAMES):
                r.get(k)
            return (time.process_time() - cpu) / FRAMES
    return min(run() for _ in range(RUNS))


def open_seconds(path, runs=RUNS):
    def run():
        t = time.perf_counter()
        with MP4VideoReader(path) as r:
            count = r.size()
        return time.perf_counter() - t, count
    return min(run() for _ in range(runs))


def random_seconds(path, n=60):
    order = [random.Random(i).randrange(FRAMES) for i in range(n)]
    def run():
        t = time.perf_counter()
        with MP4VideoReader(path, frame_count=FRAMES) as r:
            for k in order:
                r.get(k)
        return time.perf_counter() - t
    return best(run), n


def main():
    with tempfile.TemporaryDirectory() as workdir:
        path = str(make_test_pattern(os.path.join(workdir, "bench720.mp4"), FRAMES))
        vfr = str(make_test_pattern(os.path.join(workdir, "vfr720.mp4"), FRAMES, setpts=VFR))
        exe = build_baseline(workdir)
        base = baseline_seconds(exe, path)
        cli = cli_seconds(path)
        seq = sequential_seconds(path)
        pp, pp_n = ping_pong_seconds(path)
        rnd, rnd_n = random_seconds(path)
        thread_cpu = {threads: cpu_per_frame(path, threads) for threads in (0, 1, 2)}
        rnd_vfr, _ = random_seconds(vfr)
        base_vfr = baseline_seconds(exe, vfr)  # the timing changes the encoding's cost
        long = str(make_test_pattern(os.path.join(workdir, "long720.mp4"), LONG_FRAMES,
                                     preset="veryfast"))
        cut = str(truncate_at_packet(long, os.path.join(workdir, "cut720.mp4"), LONG_FRAMES - 1))
        open_table, table_count = open_seconds(long)
        open_count, decoded_count = open_seconds(cut, runs=1)

    base_fps = FRAMES / base
    print(f"video: 1280x720 H.264, {FRAMES} frames, GOP 50; {os.cpu_count()} cores; best of {RUNS}")
    print(f"baseline C++ decode+bgr24      {base_fps:8.1f} frames/s  (1.00)")
    print(f"ffmpeg CLI rawvideo bgr24      {FRAMES / cli:8.1f} frames/s  ({base / cli:.2f})")
    print(f"sequential get                 {FRAMES / seq:8.1f} frames/s  ({base / seq:.2f})")
    print(f"ping-pong get, cache on        {pp_n / pp:8.1f} requests/s ({(pp_n / pp) / base_fps:.2f})")
    print(f"random get, cache off          {rnd_n / rnd:8.1f} requests/s ({(rnd_n / rnd) / base_fps:.3f})")
    vfr_ratio = (rnd_n / rnd_vfr) / (FRAMES / base_vfr)
    print(f"random get, variable rate      {rnd_n / rnd_vfr:8.1f} requests/s ({vfr_ratio:.3f} of its own"
          f" decode; {vfr_ratio / ((rnd_n / rnd) / base_fps):.2f} of constant rate's ratio)")
    for threads, cpu in thread_cpu.items():
        print(f"CPU per frame, decoder_threads={threads} {cpu * 1000:6.2f} ms"
              f"        ({cpu / thread_cpu[0]:.2f} of automatic)")
    print(f"open 10 min, frame table       {open_table * 1000:8.1f} ms  ({table_count} frames;"
          f" {open_count / open_table:.0f}x faster than counting)")
    print(f"open 10 min, counting          {open_count * 1000:8.1f} ms  ({decoded_count} frames)")
if __name__ == "__main__":
    main()
