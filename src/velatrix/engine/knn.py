"""Nearest cluster centre of an audio embedding: exact search by squared L2 distance.

Cluster centres in HDF5 (``load_from_h5``): the file holds a dataset named
``centers`` (at the root) of shape (num_clusters, dim) and any real number type;
it is read whole and converted to float32. Other objects in the file are ignored.
"""
from __future__ import annotations

import os
from typing import List

import numpy as np

from velatrix.engine import _dsp

H5_DATASET = "centers"


class AudioFeatureIndex:
    """Exact nearest-centre search over a fixed set of cluster centres.

    Distances are squared Euclidean distances computed in float64; of several
    centres at the same distance the one with the lowest index wins. An index
    without centres refuses to search.
    """

    def __init__(self) -> None:
        self._centers = np.zeros((0, 0), dtype=np.float32)
        self._centers64 = np.zeros((0, 0), dtype=np.float64)
        self.num_clusters = 0

    @property
    def dim(self) -> int:
        """Length of an embedding (0 while the index has no centres)."""
        return self._centers.shape[1]

    @property
    def centers(self) -> np.ndarray:
        """The cluster centres, float32, shape (num_clusters, dim); read-only."""
        return self._centers

    def set_features(self, centres) -> None:
        """Replace the centres by ``centres``: a (num_clusters, dim) array of real numbers."""
        arr = np.array(centres, dtype=np.float32)  # always a copy the caller cannot change
        if arr.ndim != 2:
            raise ValueError(f"cluster centres must be a 2-D array (num_clusters, dim), got shape {arr.shape}")
        if arr.shape[0] and arr.shape[1] == 0:
            raise ValueError("cluster centres must have at least one dimension")
        if not np.isfinite(arr).all():
            raise ValueError("cluster centres contain NaN or infinity")
        arr.setflags(write=False)
        # Swap both at once so a search never sees half an update.
        self._centers, self._centers64 = arr, arr.astype(np.float64)
        self.num_clusters = int(arr.shape[0])

    def load_from_h5(self, path: str) -> None:
        """Load the centres from the ``centers`` dataset of the HDF5 file at ``path``."""
        import h5py

        path = os.fspath(path)
        with h5py.File(path, "r") as f:
            if H5_DATASET not in f or not isinstance(f[H5_DATASET], h5py.Dataset):
                raise ValueError(f"HDF5 file {path!r} has no {H5_DATASET!r} dataset of cluster centres")
            data = f[H5_DATASET][()]
        self.set_features(data)

    def _queries(self, embeddings, single: bool) -> np.ndarray:
        if self.num_clusters == 0:
            raise RuntimeError("Audio feature index is empty: set cluster centres before searching")
        q = np.asarray(embeddings)
        if q.dtype != np.float32:  # float32 is searched as it is: no copy per frame
            q = q.astype(np.float64)
        if single:
            q = q.reshape(1, -1) if q.ndim == 1 or q.shape[:1] == (1,) else q
            if q.ndim != 2 or q.shape[0] != 1:
                raise ValueError(f"embedding must be a vector of length {self.dim}, got shape {np.shape(embeddings)}")
        elif q.size == 0 and q.ndim == 1:  # an empty list
            q = q.reshape(0, self.dim)
        elif q.ndim != 2:
            raise ValueError(f"embeddings must be a 2-D array (n, {self.dim}), got shape {q.shape}")
        if q.shape[1] != self.dim:
            raise ValueError(f"embedding length {q.shape[1]} does not match the centres' length {self.dim}")
        if not np.isfinite(q).all():
            raise ValueError("embedding contains NaN or infinity")
        return q

    def _nearest(self, q: np.ndarray) -> np.ndarray:
        # Native: this runs for every frame of every stream.
        return _dsp.nearest(self._centers64, q)

    def find_nearest(self, embedding) -> int:
        """Index of the centre nearest to ``embedding`` (a vector of length ``dim``)."""
        return int(self._nearest(self._queries(embedding, single=True))[0])

    def find_nearest_batch(self, embeddings) -> List[int]:
        """Index of the nearest centre of every row of ``embeddings`` (n, dim), in order."""
        q = self._queries(embeddings, single=False)
        if len(q) == 0:
            return []
        return self._nearest(q).tolist()


__all__ = ["AudioFeatureIndex", "H5_DATASET"]
