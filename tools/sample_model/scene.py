"""The drawn avatar: a face on a plain background, rendered with NumPy.

Everything is drawn from a few anti-aliased ellipses, evaluated only inside the
rectangle that a caller asks for, so a face crop or a mouth patch is rendered on its
own and equals the same rectangle of the full frame pixel for pixel. The head moves
by whole pixels only, which keeps the face box a fixed size and the mouth at one
fixed place inside it: that is what lets one `crop_bbox` serve every frame.

Sizes scale with min(width, height) / 512; images are BGR, height x width x 3 uint8.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

import numpy as np

Box = Tuple[int, int, int, int]  # x1, y1, x2, y2, half-open


@dataclass(frozen=True)
class Palette:
    background: Tuple[int, int, int]
    skin: Tuple[int, int, int]
    skin_shade: Tuple[int, int, int]
    hair: Tuple[int, int, int]
    shirt: Tuple[int, int, int]
    lips: Tuple[int, int, int]
    mouth_inside: Tuple[int, int, int]
    teeth: Tuple[int, int, int]
    eye_white: Tuple[int, int, int]
    iris: Tuple[int, int, int]
    dark: Tuple[int, int, int]


# BGR. The seed picks one.
PALETTES = (
    Palette((150, 128, 96), (150, 185, 232), (120, 155, 205), (40, 55, 80), (140, 80, 50),
            (80, 80, 190), (40, 30, 70), (235, 240, 245), (245, 245, 245), (120, 90, 50), (35, 35, 45)),
    Palette((120, 140, 110), (110, 150, 200), (85, 120, 170), (25, 25, 30), (120, 60, 90),
            (70, 70, 160), (35, 25, 60), (230, 235, 240), (240, 240, 240), (40, 70, 100), (25, 25, 30)),
    Palette((170, 150, 150), (170, 200, 240), (140, 170, 215), (60, 110, 160), (90, 140, 70),
            (100, 100, 205), (45, 35, 80), (235, 240, 245), (248, 248, 248), (140, 120, 60), (40, 45, 60)),
)


@dataclass(frozen=True)
class Pose:
    """One recorded frame's head pose: whole-pixel shift, gaze, blink and brow raise."""

    dx: int = 0
    dy: int = 0
    gaze: Tuple[float, float] = (0.0, 0.0)  # -1 .. 1 in x and y
    blink: float = 0.0  # 0 open .. 1 closed
    brow: float = 0.0  # raise, in head heights


@dataclass(frozen=True)
class Layout:
    """Where the face sits in a frame of `width` x `height`."""

    width: int
    height: int
    scale: float
    head_a: float  # head ellipse half-width
    head_b: float  # head ellipse half-height
    centre: Tuple[int, int]  # head centre at rest
    box_half: Tuple[int, int]  # face box half-width and half-height
    mouth: Tuple[float, float]  # closed mouth centre, relative to the head centre
    crop_bbox: Box  # mouth patch box inside the face box
    shift_x: Tuple[int, int]  # allowed head shifts, so the face box stays inside the frame
    shift_y: Tuple[int, int]

    @property
    def box_size(self) -> Tuple[int, int]:
        return 2 * self.box_half[0], 2 * self.box_half[1]

    def clamp(self, dx: int, dy: int) -> Tuple[int, int]:
        return (min(max(dx, self.shift_x[0]), self.shift_x[1]),
                min(max(dy, self.shift_y[0]), self.shift_y[1]))

    def face_box(self, pose: Pose) -> Box:
        cx, cy = self.centre[0] + pose.dx, self.centre[1] + pose.dy
        hw, hh = self.box_half
        return cx - hw, cy - hh, cx + hw, cy + hh

    def mouth_box(self, pose: Pose) -> Box:
        """The mouth patch box in frame coordinates."""
        bx, by = self.face_box(pose)[:2]
        x1, y1, x2, y2 = self.crop_bbox
        return bx + x1, by + y1, bx + x2, by + y2

    def mouth_shape(self, opening: float) -> Tuple[float, float, float]:
        """(half-width, half-height of the lips, lip thickness) in pixels; the mouth is
        widest closed and tallest fully open."""
        o = min(max(float(opening), 0.0), 1.0)
        half_w = 0.30 * self.head_a * (1.0 - 0.12 * o)
        half_h = (0.05 + 0.16 * o) * self.head_b
        return half_w, half_h, 0.04 * self.head_b


def make_layout(width: int, height: int) -> Layout:
    s = min(width, height) / 512.0
    a, b = 110.0 * s, 140.0 * s
    cx, cy = width // 2, int(round(0.47 * height))
    hw, hh = int(math.ceil(1.18 * a)), int(math.ceil(1.10 * b))
    mouth = (0.0, 0.45 * b)
    layout = Layout(width, height, s, a, b, (cx, cy), (hw, hh), mouth, (0, 0, 0, 0), (0, 0), (0, 0))
    # Mouth patch box: the widest and tallest mouth plus a margin, in face-box pixels.
    half_w, top_h, _ = layout.mouth_shape(0.0)
    _, max_h, _ = layout.mouth_shape(1.0)
    margin = max(2.0, 5.0 * s)
    mx, my = hw + mouth[0], hh + mouth[1]
    top = my - top_h  # the upper lip stays put; the mouth opens downwards
    crop = (int(math.floor(mx - half_w - margin)), int(math.floor(top - margin)),
            int(math.ceil(mx + half_w + margin)), int(math.ceil(top + 2 * max_h + margin)))
    return Layout(width, height, s, a, b, (cx, cy), (hw, hh), mouth, crop,
                  (hw - cx, width - hw - cx), (hh - cy, height - hh - cy))


# --- poses of the three recorded videos -----------------------------------------------

def _blinks(rng: np.random.Generator, n: int) -> List[float]:
    """Blink amount per frame: one blink about every 2.5 s, three frames long."""
    amount = [0.0] * n
    count = max(1, n // 60) if n >= 8 else 0
    for centre in rng.choice(np.arange(2, max(3, n - 2)), size=min(count, max(0, n - 4)), replace=False):
        for offset, value in ((-1, 0.5), (0, 1.0), (1, 0.5)):
            amount[int(centre) + offset] = max(amount[int(centre) + offset], value)
    return amount


def video_poses(kind: str, n: int, layout: Layout, rng: np.random.Generator) -> List[Pose]:
    """Poses of the `n` frames of the idle, talking or nod video."""
    s = layout.scale
    phase = rng.uniform(0, 2 * math.pi, size=4)
    blink = _blinks(rng, n) if kind != "nod" else [0.0] * n
    poses = []
    for f in range(n):
        t = f / n
        if kind == "idle":  # slow sway; plays forwards and back
            dx = 6 * s * math.sin(2 * math.pi * t + phase[0])
            dy = 3 * s * math.sin(4 * math.pi * t + phase[1])
            gaze = (0.5 * math.sin(2 * math.pi * t + phase[2]), 0.0)
            brow = 0.0
        elif kind == "talk":  # livelier, and periodic so that it loops forwards seamlessly
            dx = 4 * s * math.sin(4 * math.pi * t + phase[0])
            dy = 3 * s * math.sin(6 * math.pi * t + phase[1])
            gaze = (0.3 * math.sin(2 * math.pi * t + phase[2]), 0.2 * math.sin(4 * math.pi * t + phase[3]))
            brow = 0.02 * max(0.0, math.sin(4 * math.pi * t + phase[3]))
        elif kind == "nod":  # two nods, from and back to the rest pose
            dx = 0.0
            dy = 14 * s * (1 - math.cos(4 * math.pi * t)) / 2
            gaze = (0.0, 0.6 * (1 - math.cos(4 * math.pi * t)) / 2)
            brow = 0.015 * (1 - math.cos(4 * math.pi * t)) / 2
        else:
            raise ValueError("unknown video kind: " + repr(kind))
        x, y = layout.clamp(int(round(dx)), int(round(dy)))
        poses.append(Pose(x, y, gaze, blink[f], brow))
    return poses


# --- rendering ------------------------------------------------------------------------

class _Canvas:
    """A rectangle of the frame, x0 <= x < x1 and y0 <= y < y1, being painted."""

    def __init__(self, region: Box, background) -> None:
        self.x0, self.y0, self.x1, self.y1 = region
        self.image = np.empty((self.y1 - self.y0, self.x1 - self.x0, 3), np.float32)
        self.image[:] = background

    def grid(self, bounds) -> Optional[Tuple[Tuple[slice, slice], np.ndarray, np.ndarray]]:
        """Pixel-centre coordinates of the canvas part inside `bounds`, or None."""
        bx0, by0, bx1, by1 = bounds
        x0, y0 = max(self.x0, int(math.floor(bx0))), max(self.y0, int(math.floor(by0)))
        x1, y1 = min(self.x1, int(math.ceil(bx1)) + 1), min(self.y1, int(math.ceil(by1)) + 1)
        if x0 >= x1 or y0 >= y1:
            return None
        xs = np.arange(x0, x1, dtype=np.float32) + 0.5
        ys = np.arange(y0, y1, dtype=np.float32)[:, None] + 0.5
        return (slice(y0 - self.y0, y1 - self.y0), slice(x0 - self.x0, x1 - self.x0)), xs, ys

    def paint(self, where, coverage: np.ndarray, colour) -> None:
        region = self.image[where]
        c = coverage[..., None]
        region *= 1.0 - c
        region += c * np.asarray(colour, np.float32)

    def result(self) -> np.ndarray:
        return np.clip(np.rint(self.image), 0, 255).astype(np.uint8)


def _ellipse_coverage(xs, ys, cx, cy, a, b, angle=0.0) -> np.ndarray:
    """Share of each pixel inside the ellipse, from an approximate signed distance."""
    u, v = xs - cx, ys - cy
    if angle:
        c, s = math.cos(angle), math.sin(angle)
        u, v = c * u + s * v, -s * u + c * v
    a, b = max(a, 1e-3), max(b, 1e-3)
    q = np.sqrt((u / a) ** 2 + (v / b) ** 2)
    grad = np.sqrt((u / (a * a)) ** 2 + (v / (b * b)) ** 2) / np.maximum(q, 1e-6)
    distance = (q - 1.0) / np.maximum(grad, 1e-6)
    return np.clip(0.5 - distance, 0.0, 1.0)


def _bounds(cx, cy, a, b, angle=0.0):
    r = max(a, b) if angle else None
    ra, rb = (r, r) if r else (a, b)
    return cx - ra - 1, cy - rb - 1, cx + ra + 1, cy + rb + 1


def _ellipse(canvas: _Canvas, colour, cx, cy, a, b, angle=0.0, clip=None) -> None:
    """Paints an ellipse; `clip` (xs, ys -> coverage) limits it, e.g. to another shape."""
    grid = canvas.grid(_bounds(cx, cy, a, b, angle))
    if grid is None:
        return
    where, xs, ys = grid
    coverage = _ellipse_coverage(xs, ys, cx, cy, a, b, angle)
    if clip is not None:
        coverage = np.minimum(coverage, clip(xs, ys))
    canvas.paint(where, coverage, colour)


def _draw_mouth(canvas: _Canvas, layout: Layout, palette: Palette, cx: float, cy: float,
                opening: float) -> None:
    half_w, half_h, lip = layout.mouth_shape(opening)
    _, closed_h, _ = layout.mouth_shape(0.0)
    top = cy + layout.mouth[1] - closed_h  # the upper lip's edge does not move
    mx, my = cx + layout.mouth[0], top + half_h
    _ellipse(canvas, palette.lips, mx, my, half_w, half_h)
    inner_w, inner_h = 0.82 * half_w, max(0.6, half_h - lip)
    _ellipse(canvas, palette.mouth_inside, mx, my, inner_w, inner_h)
    if inner_h > 2.5 * layout.scale + 1.0:  # open enough to show the upper teeth
        inner = lambda xs, ys: _ellipse_coverage(xs, ys, mx, my, inner_w, inner_h)  # noqa: E731
        teeth_h = 0.32 * inner_h
        _ellipse(canvas, palette.teeth, mx, my - inner_h + teeth_h * 0.5, inner_w * 0.9, teeth_h, clip=inner)


def _draw_eye(canvas: _Canvas, layout: Layout, palette: Palette, ex: float, ey: float, pose: Pose) -> None:
    a, b = layout.head_a, layout.head_b
    open_h = 0.10 * b * (1.0 - pose.blink)
    if open_h < 0.25 * 0.10 * b:  # closed: a lash line
        _ellipse(canvas, palette.dark, ex, ey, 0.19 * a, max(0.7, 0.012 * b))
        return
    _ellipse(canvas, palette.eye_white, ex, ey, 0.19 * a, open_h)
    white = lambda xs, ys: _ellipse_coverage(xs, ys, ex, ey, 0.19 * a, open_h)  # noqa: E731
    ix, iy = ex + pose.gaze[0] * 0.08 * a, ey + pose.gaze[1] * 0.04 * b
    _ellipse(canvas, palette.iris, ix, iy, 0.085 * a, 0.085 * a, clip=white)
    _ellipse(canvas, palette.dark, ix, iy, 0.04 * a, 0.04 * a, clip=white)
    _ellipse(canvas, palette.eye_white, ix + 0.025 * a, iy - 0.025 * a, 0.015 * a, 0.015 * a, clip=white)


def render(layout: Layout, palette: Palette, pose: Pose, opening: float = 0.0,
           region: Optional[Box] = None) -> np.ndarray:
    """The frame rectangle `region` (the whole frame by default) with the mouth open by
    `opening` (0 closed .. 1 widest)."""
    if region is None:
        region = (0, 0, layout.width, layout.height)
    canvas = _Canvas(region, palette.background)
    a, b = layout.head_a, layout.head_b
    rest_x, rest_y = layout.centre
    cx, cy = rest_x + pose.dx, rest_y + pose.dy
    # Shoulders stay put; the head moves above them.
    _ellipse(canvas, palette.shirt, rest_x, rest_y + 2.25 * b, 2.0 * a, 1.25 * b)
    _ellipse(canvas, palette.skin_shade, cx, cy + 0.95 * b, 0.42 * a, 0.55 * b)
    _ellipse(canvas, palette.hair, cx, cy - 0.08 * b, 1.1 * a, 1.06 * b)
    for side in (-1, 1):
        _ellipse(canvas, palette.skin_shade, cx + side * 0.98 * a, cy + 0.02 * b, 0.16 * a, 0.2 * b)
    _ellipse(canvas, palette.skin, cx, cy, a, b)
    head = lambda xs, ys: _ellipse_coverage(xs, ys, cx, cy, a, b)  # noqa: E731
    _ellipse(canvas, palette.hair, cx, cy - 0.80 * b, 1.02 * a, 0.40 * b, clip=head)
    for side in (-1, 1):
        ex, ey = cx + side * 0.38 * a, cy - 0.12 * b
        _draw_eye(canvas, layout, palette, ex, ey, pose)
        _ellipse(canvas, palette.hair, ex, ey - (0.17 + pose.brow) * b - 0.02 * b, 0.22 * a, 0.035 * b,
                 angle=side * 0.12)
    _ellipse(canvas, palette.skin_shade, cx, cy + 0.16 * b, 0.08 * a, 0.12 * b)
    _ellipse(canvas, palette.skin, cx, cy + 0.13 * b, 0.05 * a, 0.10 * b)
    _draw_mouth(canvas, layout, palette, cx, cy, opening)
    return canvas.result()


def face_crop(layout: Layout, palette: Palette, pose: Pose, opening: float = 0.0) -> np.ndarray:
    """The face box of a frame as drawn, with the mouth open by `opening`."""
    return render(layout, palette, pose, opening, layout.face_box(pose))


def redraw_mouth(layout: Layout, palette: Palette, pose: Pose, opening: float, pixels: np.ndarray) -> np.ndarray:
    """`pixels`, the mouth patch box of a recorded frame (closed mouth), with the mouth
    redrawn open by `opening`.

    The closed mouth is painted over with the skin colour found along the patch box's
    border (which lies on the cheeks and chin), so the patch keeps the recorded
    frame's own colours around the mouth and meets it without a seam.
    """
    canvas = _Canvas(layout.mouth_box(pose), 0)
    canvas.image[:] = pixels
    border = np.concatenate([pixels[0], pixels[-1], pixels[:, 0], pixels[:, -1]]).astype(np.float32)
    skin = np.median(border, axis=0)
    half_w, closed_h, lip = layout.mouth_shape(0.0)
    cx, cy = layout.centre[0] + pose.dx + layout.mouth[0], layout.centre[1] + pose.dy + layout.mouth[1]
    _ellipse(canvas, skin, cx, cy, half_w + lip, closed_h + lip)
    _draw_mouth(canvas, layout, palette, layout.centre[0] + pose.dx, layout.centre[1] + pose.dy, opening)
    return canvas.result()


def face_mask(layout: Layout) -> np.ndarray:
    """The blend weight of the face box: white over the mouth and jaw, fading to black.

    The mouth patch box lies wholly inside the white core, so the mouth that a lip
    image carries arrives unmixed.
    """
    bw, bh = layout.box_size
    x1, y1, x2, y2 = layout.crop_bbox
    feather = max(2.0, 8.0 * layout.scale)
    cx, cy = (x1 + x2) / 2.0, (y1 + y2) / 2.0
    # Core: the ellipse through the corners of the patch box, a little wider.
    rx = min(0.75 * (x2 - x1), bw / 2.0 - feather)
    ry = min(0.75 * (y2 - y1), bh - cy - feather)
    xs = np.arange(bw, dtype=np.float32) + 0.5
    ys = np.arange(bh, dtype=np.float32)[:, None] + 0.5
    q = np.sqrt(((xs - cx) / rx) ** 2 + ((ys - cy) / ry) ** 2)
    weight = np.clip((1.0 - q) * min(rx, ry) / feather + 1.0, 0.0, 1.0)
    mask = np.rint(weight * 255).astype(np.uint8)
    return np.repeat(mask[..., None], 3, axis=2)


def pick_palette(rng: np.random.Generator) -> Palette:
    return PALETTES[int(rng.integers(len(PALETTES)))]


__all__: Sequence[str] = [
    "Box", "Layout", "PALETTES", "Palette", "Pose", "face_crop", "face_mask", "make_layout",
    "pick_palette", "redraw_mouth", "render", "video_poses",
]
