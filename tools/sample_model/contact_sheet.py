"""A contact sheet of a built model: a few frames (rows) by a few clusters (columns),
each blended by the frame store exactly as the runtime blends talking frames."""
from __future__ import annotations

import io
import os
from typing import List, Optional

import numpy as np

GAP = 4
GAP_COLOUR = (40, 40, 40)


def open_video_data(model_path: "str | os.PathLike", video: str):
    """The frame store of one lip-synced video of a model, with the readers and face
    data that model loading hands it: an MP4 reader over the video's entry, a patch
    reader over the two archive entries and the face data's bytes in memory."""
    from velatrix.engine import CompressionType, LoadingMode
    from velatrix.engine.framiq import LipFormat, VideoData
    from velatrix.engine.quillon import ImxContainer, MP4VideoReader
    from velatrix.engine.tessaro import PatchReader

    container = ImxContainer(os.fspath(model_path))
    entry = container.metadata["videos"][video]
    lip = entry["lip_sync"]
    offset, size = container.get_entry(entry["video_file"])
    frames = MP4VideoReader(container.path, base_offset=offset, file_size=size,
                            frame_count=entry.get("frame_count", 0))
    bases = container.get_entry(lip["bases_file"])
    patches = container.get_entry(lip["patches_file"])
    lips = PatchReader(container.path, container.path, lip, "webp", bases_offset=bases[0], bases_size=bases[1],
                       patches_offset=patches[0], patches_size=patches[1])
    face_data = io.BytesIO(container.read_file(lip["h5_file"]))
    return VideoData(video_path="", framiq_path=face_data, avatar_data_path="", lip_format=LipFormat.NONE,
                     compression_type=CompressionType.NONE, loading_mode=LoadingMode.SYNC, thread_count=0,
                     original_frame_reader=frames, avatar_reader=lips)


def _talking_video(manifest: dict) -> str:
    talking = manifest.get("video_graph", {}).get("talking") or []
    if talking:
        return talking[0]
    for name, entry in manifest["videos"].items():
        if entry.get("lip_sync"):
            return name
    raise ValueError("the model has no video with lip-sync data")


def _spread(count: int, total: int) -> List[int]:
    """`count` indices spread evenly over 0 .. total-1, both ends included."""
    count = min(count, total)
    if count <= 1:
        return [0]
    return [int(round(i * (total - 1) / (count - 1))) for i in range(count)]


def contact_sheet(model_path: "str | os.PathLike", video: Optional[str] = None, rows: int = 3,
                  columns: int = 6, cell_width: int = 256) -> np.ndarray:
    """The grid image (BGR): rows are frames of `video` (default: the talking video),
    columns are clusters from the quietest to the loudest; frames wider than
    `cell_width` are scaled down."""
    from velatrix.engine.image_ops import resize_image
    from velatrix.engine.quillon import ImxContainer

    manifest = ImxContainer(os.fspath(model_path)).metadata
    video = video or _talking_video(manifest)
    clusters = int(manifest["videos"][video]["lip_sync"]["num_clusters"])
    store = open_video_data(model_path, video)
    try:
        n = store.num_frames
        frame_ids = [int(i * n // rows) for i in range(rows)] if n >= rows else list(range(n))
        cluster_ids = _spread(columns, clusters)
        cells = []
        for f in frame_ids:
            row = []
            for k in cluster_ids:
                img = store.get_blended_frame(f, k, clusters)
                h, w = img.shape[:2]
                if w > cell_width:
                    img = resize_image(img, cell_width, int(round(h * cell_width / w)))
                row.append(img)
            cells.append(row)
    finally:
        store._original_frame_reader.close()
        store._avatar_reader.close()
    ch, cw = cells[0][0].shape[:2]
    sheet = np.empty((GAP + len(cells) * (ch + GAP), GAP + len(cells[0]) * (cw + GAP), 3), np.uint8)
    sheet[:] = GAP_COLOUR
    for r, row in enumerate(cells):
        for c, img in enumerate(row):
            y, x = GAP + r * (ch + GAP), GAP + c * (cw + GAP)
            sheet[y:y + ch, x:x + cw] = img
    return sheet
