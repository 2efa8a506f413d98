"""Image operations on BGR frames (height x width x 3, uint8).

Both run natively with the GIL released and may be called from several threads at
once, also with the same ``lip`` and ``mask`` arrays, which are only read.

- ``resize_image(frame, width, height)``: a new image of exactly height x width x 3;
  area averaging when shrinking both ways, bilinear otherwise. A width or height of 0
  or less is a ValueError.
- ``blend_face_region(frame, x1, y1, face_width, face_height, lip, mask)``: brings
  ``lip`` to face_width x face_height (bilinear) and mixes it into ``frame`` in place,
  at (x1, y1), sample by sample: out = (lip * m + frame * (255 - m)) / 255, rounded,
  where m is the ``mask`` sample at the same place. A pixel whose mask has any channel
  above 0 is thus inside the mask; the grey masks of face data weight the three
  channels alike. ``mask`` must be face_height x face_width x 3, ``frame``
  C-contiguous and writable. The part of the box outside the frame is skipped; a box
  of width or height 0 does nothing.
"""
from velatrix.engine._imaging import blend_face_region, resize_image

__all__ = ["blend_face_region", "resize_image"]
