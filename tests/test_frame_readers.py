"""What every frame reader of tessaro promises the frame store, checked on BlobReader and
PatchReader alike: an image for every index from -size() to size() - 1, the same
IndexError text past them, close() that is final and idempotent but keeps the sizes,
the context manager, and gets from several threads, during a close too."""
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

import fixtures.blob_archives as blob
import fixtures.patch_archives as patch
from fixtures.blob_archives import archives, images, webp_blobs  # noqa: F401
from fixtures.patch_archives import model  # noqa: F401
from fixtures.threads import run_together


@dataclass
class Reader:
    """One reader kind as the contract sees it."""
    open: Callable            # open(preload) -> a reader
    image: Callable           # image(index) -> the image at index, 0 <= index < size
    size: int
    width: int
    height: int
    requests: Callable        # requests(seed) -> indices a thread asks for, in order
    parts: Callable           # parts(reader) -> the readers it closes with it
    released: Callable        # released(reader) -> whether close() let go of its file and data


def blob_reader(request):
    found, shown = request.getfixturevalue("archives"), request.getfixturevalue("images")
    return Reader(
        open=lambda preload: blob.open_webp(found, preload),
        image=lambda i: shown[i], size=blob.N, width=blob.W, height=blob.H,
        requests=lambda seed: [int(i) for i in np.random.default_rng(seed).integers(-blob.N, blob.N, 60)],
        parts=lambda r: [],
        released=lambda r: r._file is None and r._offsets is None)


def runtime_order(seed, count):
    """Requests as the runtime makes them: frame after frame, a cluster chosen per frame."""
    rng = np.random.default_rng(seed)
    return [f * patch.NC + int(rng.integers(0, patch.NC)) for f in np.arange(count) % patch.NSF]


def patch_reader(request):
    made = request.getfixturevalue("model")
    total = patch.NSF * patch.NC
    return Reader(
        open=lambda preload: patch.open_reader(made, preload=preload),
        image=patch.expected, size=total, width=patch.W, height=patch.H,
        requests=lambda seed: runtime_order(seed, 40) + [
            int(i) for i in np.random.default_rng(seed).integers(-total, total, 40)],
        parts=lambda r: [r._base_reader, r._tessaro],
        released=lambda r: (r._base_reader, r._tessaro, r._cached_base, r._cached_base_idx) == (
            None, None, None, -1))


@pytest.fixture(params=["BlobReader", "PatchReader"])
def kind(request):
    return {"BlobReader": blob_reader, "PatchReader": patch_reader}[request.param](request)


@pytest.mark.parametrize("preload", [False, True])
def test_every_index_reads_its_image(kind, preload):
    with kind.open(preload) as r:
        assert (r.size(), r.width, r.height) == (kind.size, kind.width, kind.height)
        for index in range(-kind.size, kind.size):
            got = r.get(index)
            assert got.dtype == np.uint8 and got.shape == (kind.height, kind.width, 3)
            assert np.array_equal(got, kind.image(index % kind.size)), index


@pytest.mark.parametrize("preload", [False, True])
@pytest.mark.parametrize("past", ["end", "start", "far"])
def test_an_index_out_of_range_names_itself_and_the_range(kind, preload, past):
    index, shown = {"end": (kind.size, kind.size), "start": (-kind.size - 1, -1),
                    "far": (1 << 40, 1 << 40)}[past]
    with kind.open(preload) as r:
        with pytest.raises(IndexError) as err:
            r.get(index)
        assert str(err.value) == f"Frame index {shown} out of range [0, {kind.size})"


def test_close_is_final_and_keeps_the_sizes(kind):
    r = kind.open(False)
    parts = kind.parts(r)
    r.get(1)
    r.close()
    r.close()
    assert (r.size(), r.width, r.height) == (kind.size, kind.width, kind.height)
    assert kind.released(r)
    for reader in parts + [r]:
        with pytest.raises(RuntimeError, match="closed"):
            reader.get(0)
    with pytest.raises(IndexError):
        r.get(kind.size)


def test_the_context_manager_closes_and_passes_exceptions(kind):
    with pytest.raises(KeyError):
        with kind.open(False) as r:
            parts = kind.parts(r)
            assert r.get(0) is not None
            raise KeyError("inside")
    for reader in parts + [r]:
        with pytest.raises(RuntimeError, match="closed"):
            reader.get(0)


@pytest.mark.parametrize("preload", [False, True])
def test_concurrent_gets(kind, preload):
    with kind.open(preload) as r:
        def work(seed):
            for index in kind.requests(seed):
                assert np.array_equal(r.get(index), kind.image(index % kind.size)), index

        assert run_together(work) == []


@pytest.mark.parametrize("preload", [False, True])
def test_close_during_concurrent_gets(kind, preload):
    # Each get either finishes with a good image or fails cleanly; nothing crashes.
    for _ in range(5):
        r = kind.open(preload)

        def work(seed):
            for index in kind.requests(seed) * 5:
                assert r.get(index).shape == (kind.height, kind.width, 3)

        raised = run_together(work, meanwhile=r.close)
        assert all(isinstance(e, RuntimeError) and "closed" in str(e) for e in raised), raised
        assert kind.released(r)
