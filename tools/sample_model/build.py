"""Assembles the sample avatar model: videos, face data, lip archives, centres, manifest."""
from __future__ import annotations

import collections
import functools
import io
import json
import os
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Iterable, Iterator, List, Optional, Tuple

import numpy as np

from blob_archive import build_archive, encode_image

from . import scene
from .calibration import Calibration, calibrate
from .media import FPS, encode_mp4, face_data_h5

DEFAULT_SIZE = (512, 512)
DEFAULT_FRAMES = 100
DEFAULT_CLUSTERS = 16
DEFAULT_SEED = 2026
MIN_SIDE, MAX_SIDE = 64, 4096
IDLE_ACTION_INTERVAL = 250  # idle frames between two scripted nods (10 s at 25 fps)
WEBP_QUALITY = 90
CENTRES_ENTRY = "audio/feature_centers.npy"
WORKERS = max(1, min(4, os.cpu_count() or 1))  # drawing and WebP coding run partly outside the GIL


@dataclass
class VideoPlan:
    """One recorded video of the model and how it was drawn."""

    name: str
    kind: str  # "idle", "talk" or "nod": which motion the poses follow
    type: str
    poses: List[scene.Pose]
    single_direction: Optional[bool] = None
    lip_sync: bool = False

    @property
    def frame_count(self) -> int:
        return len(self.poses)

    @property
    def video_file(self) -> str:
        return f"videos/{self.name}.mp4"

    def lip_entry(self, what: str) -> str:
        return f"lipsync/{self.name}/" + {"h5": "face_data.h5", "bases": "bases.vxblob",
                                          "patches": "patches.vxblob"}[what]


@dataclass
class SampleModel:
    """A built model file and everything needed to know what it should show."""

    path: Path
    width: int
    height: int
    seed: int
    layout: scene.Layout
    palette: scene.Palette
    videos: Dict[str, VideoPlan]
    calibration: Calibration
    manifest: dict
    seconds: float = 0.0
    entry_sizes: Dict[str, int] = field(default_factory=dict)

    @property
    def num_clusters(self) -> int:
        return len(self.calibration.centres)

    @property
    def openings(self) -> np.ndarray:
        return self.calibration.openings

    def frame(self, video: str, index: int) -> np.ndarray:
        """Recorded frame `index` of `video` as drawn (before video coding)."""
        return scene.render(self.layout, self.palette, self.videos[video].poses[index])

    def lip_image(self, video: str, index: int, cluster: int) -> np.ndarray:
        """The face crop of frame `index` with the mouth of `cluster`, as drawn."""
        pose = self.videos[video].poses[index]
        return scene.face_crop(self.layout, self.palette, pose, self.openings[cluster])

    def blended(self, video: str, index: int, cluster: int) -> np.ndarray:
        """Frame `index` with the mouth of `cluster`, drawn whole."""
        return scene.render(self.layout, self.palette, self.videos[video].poses[index], self.openings[cluster])


def parse_size(text: str) -> Tuple[int, int]:
    """"WxH" as (width, height); both even (the video is 4:2:0) and within bounds."""
    parts = text.lower().split("x")
    if len(parts) != 2 or not all(p.strip().isdecimal() for p in parts):
        raise ValueError(f"size must be WIDTHxHEIGHT, e.g. 512x512, not {text!r}")
    width, height = int(parts[0]), int(parts[1])
    check_size(width, height)
    return width, height


def check_size(width: int, height: int) -> None:
    for name, value in (("width", width), ("height", height)):
        if not MIN_SIDE <= value <= MAX_SIDE or value % 2:
            raise ValueError(f"{name} must be an even number from {MIN_SIDE} to {MAX_SIDE}, not {value}")


def plan_videos(layout: scene.Layout, frames: int, rng: np.random.Generator) -> Dict[str, VideoPlan]:
    """Idle (ping-pong loop), talking (forward loop) and a nod action, in graph order."""
    return {
        "idle": VideoPlan("idle", "idle", "LoopingVideo", scene.video_poses("idle", frames, layout, rng),
                          lip_sync=True),
        "talk": VideoPlan("talk", "talk", "LoopingVideo", scene.video_poses("talk", frames, layout, rng),
                          single_direction=True, lip_sync=True),
        "nod": VideoPlan("nod", "nod", "ActionVideo",
                         scene.video_poses("nod", max(8, frames // 2), layout, rng)),
    }


def _mask_jpeg(layout: scene.Layout) -> bytes:
    from velatrix.engine.compression import CompressionType, encode_image

    return encode_image(scene.face_mask(layout), CompressionType.JPEG)


def _in_order(pool: ThreadPoolExecutor, fn, items: Iterable, ahead: int = 2 * WORKERS) -> Iterator:
    """fn(item) for every item, run on `pool`, yielded in item order with at most
    `ahead` items in flight (frames are large)."""
    pending: collections.deque = collections.deque()
    for item in items:
        pending.append(pool.submit(fn, item))
        if len(pending) >= ahead:
            yield pending.popleft().result()
    while pending:
        yield pending.popleft().result()


def _lip_entries(pool: ThreadPoolExecutor, plan: VideoPlan, recorded: "os.PathLike", layout: scene.Layout,
                 palette: scene.Palette, openings: np.ndarray, mask: bytes) -> Dict[str, bytes]:
    """Face data and lip archives of one video, made from its recorded frames as the
    package decodes them: each base is the frame's face box, and each patch the mouth
    box with that cluster's mouth drawn in, so lip images and recorded frames share
    their colours exactly."""
    from velatrix.engine.quillon import MP4VideoReader

    def encode_frame(job):
        pose, frame = job
        x1, y1, x2, y2 = layout.face_box(pose)
        mx1, my1, mx2, my2 = layout.mouth_box(pose)
        closed = frame[my1:my2, mx1:mx2]
        return (encode_image(frame[y1:y2, x1:x2], "webp", WEBP_QUALITY),
                [encode_image(scene.redraw_mouth(layout, palette, pose, openings[c], closed), "webp", WEBP_QUALITY)
                 for c in range(1, len(openings))])

    base_blobs: List[bytes] = []
    patch_blobs: List[bytes] = []
    with MP4VideoReader(os.fspath(recorded)) as reader:
        jobs = ((pose, reader.get(f)) for f, pose in enumerate(plan.poses))
        for base, patches in _in_order(pool, encode_frame, jobs):
            base_blobs.append(base)
            patch_blobs.extend(patches)
    box_w, box_h = layout.box_size
    x1, y1, x2, y2 = layout.crop_bbox
    boxes = [layout.face_box(pose) for pose in plan.poses]
    return {
        plan.lip_entry("h5"): face_data_h5(boxes, [mask] * len(boxes), (layout.width, layout.height)),
        plan.lip_entry("bases"): build_archive(base_blobs, box_w, box_h, WEBP_QUALITY),
        plan.lip_entry("patches"): build_archive(patch_blobs, x2 - x1, y2 - y1, WEBP_QUALITY),
    }


def make_manifest(videos: Dict[str, VideoPlan], layout: scene.Layout, clusters: int) -> dict:
    entries = {}
    for plan in videos.values():
        entry = {"video_file": plan.video_file, "type": plan.type}
        if plan.single_direction is not None:
            entry["single_direction"] = plan.single_direction
        entry["frame_count"] = plan.frame_count
        if plan.lip_sync:
            entry["lip_sync"] = {
                "h5_file": plan.lip_entry("h5"),
                "bases_file": plan.lip_entry("bases"),
                "patches_file": plan.lip_entry("patches"),
                "crop_bbox": list(layout.crop_bbox),
                "num_source_frames": plan.frame_count,
                "num_clusters": clusters,
            }
        entries[plan.name] = entry
    return {
        "format_version": 2,
        "audio": {"feature_centers_file": CENTRES_ENTRY},
        "videos": entries,
        "video_graph": {
            "idle": ["idle"],
            "talking": ["talk"],
            "actions": {"nod": {"video": "nod", "stop_on_user_speech": True, "stop_on_agent_speech": False}},
            "idle_actions": {"interval_frames": IDLE_ACTION_INTERVAL, "actions": ["nod"]},
        },
    }


def _npy(array: np.ndarray) -> bytes:
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=False)
    return buffer.getvalue()


def _write_atomically(path: Path, files: Dict[str, bytes]) -> None:
    """Writes the container beside `path` and moves it into place, so a failed build
    never leaves a half-written model under the final name."""
    from velatrix.engine.quillon import write_imx_v2_container

    directory = path.parent if str(path.parent) else Path(".")
    fd, tmp = tempfile.mkstemp(prefix="." + path.name + ".", suffix=".tmp", dir=directory)
    os.close(fd)
    try:
        write_imx_v2_container(tmp, files)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def build_sample_model(output: "str | os.PathLike", size: Tuple[int, int] = DEFAULT_SIZE,
                       frames: int = DEFAULT_FRAMES, clusters: int = DEFAULT_CLUSTERS,
                       seed: int = DEFAULT_SEED, encoder_path: Optional[str] = None) -> SampleModel:
    """Builds the model file at `output`; the same arguments give the same bytes."""
    start = time.perf_counter()
    width, height = (int(v) for v in size)
    check_size(width, height)
    if frames < 2:
        raise ValueError(f"frames must be at least 2, not {frames}")
    if clusters < 1:
        raise ValueError(f"clusters must be at least 1, not {clusters}")
    if seed < 0:
        raise ValueError(f"seed must not be negative, not {seed}")
    from velatrix.config import DEFAULT_AUDIO_ENCODER_PATH
    from velatrix.engine.inference import AudioEncoder

    rng = np.random.default_rng([seed, 0xA7A7])
    layout = scene.make_layout(width, height)
    palette = scene.pick_palette(rng)
    videos = plan_videos(layout, frames, rng)
    calibration = calibrate(AudioEncoder(encoder_path or DEFAULT_AUDIO_ENCODER_PATH), clusters, seed)
    manifest = make_manifest(videos, layout, clusters)
    files: Dict[str, bytes] = {"manifest.json": json.dumps(manifest, indent=2).encode("utf-8"),
                               CENTRES_ENTRY: _npy(calibration.centres)}
    mask = _mask_jpeg(layout)
    draw = functools.partial(scene.render, layout, palette)
    with tempfile.TemporaryDirectory(prefix="velatrix-sample-") as tmp, ThreadPoolExecutor(WORKERS) as pool:
        for plan in videos.values():
            files[plan.video_file] = encode_mp4(_in_order(pool, draw, plan.poses), width, height, FPS)
            if plan.lip_sync:
                recorded = Path(tmp) / (plan.name + ".mp4")
                recorded.write_bytes(files[plan.video_file])
                files.update(_lip_entries(pool, plan, recorded, layout, palette, calibration.openings, mask))
    path = Path(output)
    _write_atomically(path, files)
    return SampleModel(path, width, height, seed, layout, palette, videos, calibration, manifest,
                       time.perf_counter() - start, {name: len(data) for name, data in files.items()})
