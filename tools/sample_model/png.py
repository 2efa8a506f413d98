"""PNG files of BGR images, written by Pillow."""
from __future__ import annotations

import os

import numpy as np
from PIL import Image


def write_png(path: "str | os.PathLike", image: np.ndarray) -> None:
    """Write a BGR image (height x width x 3, uint8) as an RGB PNG."""
    img = np.asarray(image)
    if img.ndim != 3 or img.shape[2] != 3 or img.dtype != np.uint8 or 0 in img.shape[:2]:
        raise ValueError(f"expected a non-empty height x width x 3 uint8 image, got {img.shape} {img.dtype}")
    Image.fromarray(np.ascontiguousarray(img[..., ::-1])).save(path, format="PNG")
