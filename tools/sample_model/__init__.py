"""Builder of a complete sample avatar model (.imx) from code alone.

`build_sample_model` draws the avatar, records its videos, clusters the shipped
audio encoder's embeddings of synthetic speech and writes every entry with the
package's own writers; `contact_sheet` blends a grid of frames and mouths from a
built model. The command line is tools/make_sample_model.py.
"""
from .build import (DEFAULT_CLUSTERS, DEFAULT_FRAMES, DEFAULT_SEED, DEFAULT_SIZE, SampleModel,
                    VideoPlan, build_sample_model, parse_size)
from .contact_sheet import contact_sheet, open_video_data

__all__ = [
    "DEFAULT_CLUSTERS", "DEFAULT_FRAMES", "DEFAULT_SEED", "DEFAULT_SIZE", "SampleModel", "VideoPlan",
    "build_sample_model", "contact_sheet", "open_video_data", "parse_size",
]
