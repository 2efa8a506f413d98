"""PatchReader: lip frames rebuilt from a base face crop and a pasted mouth patch."""
import io

import numpy as np
import pytest

import blob_archive as ba
from fixtures.patch_archives import (BOX, NC, NSF, Counting, base_image, expected, make_model,  # noqa: F401
                                     meta_dict, model, npz_bytes, open_reader, patch_image)
from velatrix.engine import tessaro

# Indices, sizes, close, the context manager and concurrent gets: the frame-reader
# contract, test_frame_readers.py.


@pytest.mark.parametrize("index", [12, -13])
def test_an_index_out_of_range_touches_no_archive(model, index):
    with open_reader(model) as r:
        r._base_reader = Counting(r._base_reader)
        with pytest.raises(IndexError):
            r.get(index)
        assert r._base_reader.calls == []


@pytest.mark.parametrize("index,base,patch", [(9, 2, 6), (8, 2, None), (-1, 2, 8), (-12, 0, None),
                                              (1, 0, 0)])
def test_archive_images_read_for_an_index(model, index, base, patch):
    with open_reader(model) as r:
        bases = r._base_reader = Counting(r._base_reader)
        patches = r._tessaro = Counting(r._tessaro)
        r.get(index)
        assert bases.calls == [base]
        assert patches.calls == ([] if patch is None else [patch])


def test_cluster_zero_is_the_cached_base(model):
    with open_reader(model) as r:
        counting = r._base_reader = Counting(r._base_reader)
        first = r.get(1 * NC)
        assert r._cached_base is first and r._cached_base_idx == 1
        second = r.get(1 * NC)  # read again even though cached
        assert counting.calls == [1, 1]
        assert r._cached_base is second


def test_higher_cluster_reuses_the_cached_base(model):
    with open_reader(model) as r:
        counting = r._base_reader = Counting(r._base_reader)
        patches = r._tessaro = Counting(r._tessaro)
        base = r.get(2 * NC)
        got = r.get(2 * NC + 2)
        assert counting.calls == [2]  # no second base read
        assert patches.calls == [2 * (NC - 1) + 1]
        assert np.array_equal(got, expected(2 * NC + 2))
        assert got is not base and np.array_equal(base, base_image(2))  # base untouched


def test_results_of_higher_clusters_are_the_callers(model):
    with open_reader(model) as r:
        a, b = r.get(5), r.get(5)
        assert a is not b
        a[:] = 0
        assert np.array_equal(b, expected(5))
        assert np.array_equal(r._cached_base, base_image(1))
        assert np.array_equal(r.get(5), expected(5))


def test_alternating_frames_read_a_base_each_time(model):
    with open_reader(model) as r:
        counting = r._base_reader = Counting(r._base_reader)
        for index in (1, NC + 1, 2, NC + 2):
            r.get(index)
        assert counting.calls == [0, 1, 0, 1]


def test_preloaded_cluster_zero_is_the_archive_memo(model):
    with open_reader(model, preload=True) as r:
        first = r.get(NC)
        assert r.get(NC) is first
        assert r._base_reader.get(1) is first
        assert r._base_reader._file is None and r._tessaro._file is None


def test_single_cluster_never_reads_patches(tmp_path):
    m = make_model(tmp_path / "one.imx", nsf=3, nc=1)  # an empty patches archive
    with open_reader(m, meta_dict(num_clusters=1)) as r:
        assert r.size() == 3 and r._tessaro.size() == 0
        for i in range(3):
            assert np.array_equal(r.get(i), base_image(i))


@pytest.mark.parametrize("over", [{"num_source_frames": 0}, {"num_clusters": 0}])
def test_no_frames(model, over):
    with open_reader(model, meta_dict(**over)) as r:
        assert r.size() == 0
        for index, text in [(0, "Frame index 0 out of range [0, 0)"),
                            (-1, "Frame index -1 out of range [0, 0)")]:
            with pytest.raises(IndexError) as err:
                r.get(index)
            assert str(err.value) == text


def test_metadata_forms_behave_alike(model, tmp_path):
    path = tmp_path / "meta.npz"
    path.write_bytes(npz_bytes())
    readers = [open_reader(model, meta) for meta in (meta_dict(), npz_bytes(), str(path), path)]
    for r in readers:
        assert (r.size(), r._num_source_frames, r._num_clusters) == (NSF * NC, NSF, NC)
        assert tuple(int(v) for v in r._crop_bbox) == BOX and isinstance(r._crop_bbox, tuple)
        for index in (0, 5, 11):
            assert np.array_equal(r.get(index), expected(index))
        r.close()
    # The stored values are kept as stored, not converted.
    assert type(readers[1]._crop_bbox[0]) is np.int64


def test_counts_are_converted_with_int(model):
    with open_reader(model, meta_dict(num_source_frames=3.9, num_clusters="4")) as r:
        assert (r._num_source_frames, r._num_clusters, r.size()) == (3, 4, 12)


MISSING = "/nonexistent/archive.bin"  # the metadata fails before any archive is opened


@pytest.mark.parametrize("meta,error,match", [
    ({"num_source_frames": 3, "num_clusters": 4}, KeyError, "crop_bbox"),
    ({"crop_bbox": BOX, "num_clusters": 4}, KeyError, "num_source_frames"),
    ({"crop_bbox": BOX, "num_source_frames": 3}, KeyError, "num_clusters"),
    (meta_dict(crop_bbox=5), TypeError, None),
    (meta_dict(num_clusters="four"), ValueError, "four"),
    (meta_dict(num_clusters=None), TypeError, None),
    (b"not an npz archive", ValueError, "allow_pickle"),
    (MISSING, FileNotFoundError, None),
])
def test_metadata_errors(meta, error, match):
    with pytest.raises(error, match=match) as err:
        tessaro.PatchReader(MISSING, MISSING, meta)
    assert not isinstance(err.value, FileNotFoundError) or err.value.filename == MISSING


def test_npz_missing_array():
    buf = io.BytesIO()
    np.savez(buf, crop_bbox=np.array(BOX), num_source_frames=np.array(3))
    with pytest.raises(KeyError, match="num_clusters"):
        tessaro.PatchReader(MISSING, MISSING, buf.getvalue())


def test_npz_pickles_are_refused():
    buf = io.BytesIO()
    np.savez(buf, crop_bbox=np.array([object()] * 4, dtype=object),
             num_source_frames=np.array(3), num_clusters=np.array(4))
    with pytest.raises(ValueError, match="allow_pickle"):
        tessaro.PatchReader(MISSING, MISSING, buf.getvalue())


@pytest.mark.parametrize("box", [
    (8, 20, 40, 36, 1), (8, 20, 40), (), (-1, 20, 40, 36), (8, -20, 40, 36),
    (41, 20, 40, 36), (8, 37, 40, 36), (8.0, 20, 40, 36), ("8", 20, 40, 36),
    (8, 20, 40, 1 << 70), "abcd",
])
def test_bad_crop_bbox_is_refused_at_construction(box):
    with pytest.raises(ValueError, match="crop_bbox"):
        tessaro.PatchReader(MISSING, MISSING, meta_dict(crop_bbox=box))


@pytest.mark.parametrize("field", ["num_source_frames", "num_clusters"])
def test_negative_counts_are_refused(field):
    with pytest.raises(ValueError, match=field):
        tessaro.PatchReader(MISSING, MISSING, meta_dict(**{field: -1}))


def test_empty_box_pastes_nothing(model):
    with open_reader(model, meta_dict(crop_bbox=[8, 20, 8, 20])) as r:
        # The stored patches are 32 x 16, not 0 x 0: every higher cluster refuses them.
        assert np.array_equal(r.get(0), base_image(0))
        with pytest.raises(ValueError):
            r.get(1)


def test_patch_that_does_not_fit(model):
    box = (8, 20, 41, 36)  # one column wider than the stored patches
    with open_reader(model, meta_dict(crop_bbox=list(box))) as r:
        with pytest.raises(ValueError, match="patch"):
            r.get(NC + 2)
        assert r._cached_base_idx == 1  # the new base stays cached
        assert np.array_equal(r._cached_base, base_image(1))


def test_box_past_the_edges_is_cut(tmp_path):
    box = (40, 30, 80, 60)  # cut to columns 40..63, rows 30..47
    m = make_model(tmp_path / "edge.imx", patch_fn=lambda f, c: patch_image(f, c, 24, 18))
    with open_reader(m, meta_dict(crop_bbox=list(box))) as r:
        for index in (0, 1, 7, 11):
            f, c = divmod(index, NC)
            want = base_image(f)
            if c:
                want[30:, 40:] = patch_image(f, c, 24, 18)
            assert np.array_equal(r.get(index), want)


def test_base_read_failure_leaves_the_cache(model):
    with open_reader(model, meta_dict(num_source_frames=NSF + 1)) as r:
        r.get(NC + 1)
        with pytest.raises(IndexError, match=r"^Frame index 3 out of range \[0, 3\)$"):
            r.get(NSF * NC + 1)  # the metadata promises more frames than the archive holds
        assert r._cached_base_idx == 1


def test_patches_open_failure_closes_the_bases_reader(model, monkeypatch):
    opened = []
    real = tessaro.BlobReader

    def recording(*args, **kwargs):
        opened.append(real(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(tessaro, "BlobReader", recording)
    with pytest.raises(FileNotFoundError):
        tessaro.PatchReader(model["path"], MISSING, meta_dict(), "webp",
                            bases_offset=model["bases_offset"], bases_size=model["bases_size"])
    assert len(opened) == 1
    with pytest.raises(RuntimeError, match="closed"):
        opened[0].get(0)


def test_bases_open_failure_propagates(tmp_path):
    path = tmp_path / "junk.bin"
    path.write_bytes(b"\x00" * 64)
    with pytest.raises(RuntimeError, match="^Invalid blob archive: bad magic"):
        tessaro.PatchReader(str(path), str(path), meta_dict())


def test_argument_types(model):
    class Text(str):
        pass

    p = model["path"]
    bad = [((p.encode(), p, meta_dict()), {}, "bases_path"),
           ((p, Text(p), meta_dict()), {}, "patches_path"),
           ((p, p, meta_dict(), None), {}, "decode_fn"),
           ((p, p, meta_dict()), {"bases_offset": "0"}, "bases_offset"),
           ((p, p, meta_dict()), {"patches_size": None}, "patches_size")]
    for args, kwargs, name in bad:
        with pytest.raises(TypeError, match="'%s'" % name):
            tessaro.PatchReader(*args, **kwargs)
    with pytest.raises(TypeError):
        tessaro.PatchReader(p, p, meta_dict(), "webp", 0)  # at most four positional
    with open_reader(model) as r:
        with pytest.raises(TypeError, match="'index'"):
            r.get("1")
        assert np.array_equal(r.get(5.7), expected(5))


def test_destruction_closes_the_archive_readers(model):
    r = open_reader(model)
    bases = r._base_reader
    del r
    with pytest.raises(RuntimeError, match="closed"):
        bases.get(0)


def test_jpeg_archives(tmp_path):
    m = make_model(tmp_path / "jpeg.imx", fmt="jpeg")
    with open_reader(m, decode_fn="jpeg") as r:
        for index in (0, 6, 11):
            got = r.get(index).astype(int)
            want = expected(index)
            # Lossy: compare at flat points away from edges, inside and outside the box.
            for y, x in ((44, 60), (28, 24), (10, 50)):
                assert np.abs(got[y, x] - want[y, x]).max() <= 8, (index, y, x)


# A lip frame of two plain archives is rebuilt in native code alone; readers of any other
# kind are asked through their get(). Both ways give the same frames and leave the same
# cache, in an order that hits and misses it.
def test_plain_archives_rebuild_as_their_readers_would(model):
    with open_reader(model) as plain, open_reader(model) as wrapped:
        wrapped._base_reader = Counting(wrapped._base_reader)
        wrapped._tessaro = Counting(wrapped._tessaro)
        for index in (1, 2, NC + 1, 0, 3, 2 * NC + 2, 2 * NC + 1, NC + 3, 5, -1):
            got, want = plain.get(index), wrapped.get(index)
            assert np.array_equal(got, expected(index % (NSF * NC))), index
            assert np.array_equal(got, want), index
            assert plain._cached_base_idx == wrapped._cached_base_idx
            assert np.array_equal(plain._cached_base, wrapped._cached_base)


def test_a_base_cached_natively_serves_the_readers_way(model):
    with open_reader(model) as r:
        r.get(NC + 1)
        counting = r._base_reader = Counting(r._base_reader)
        assert np.array_equal(r.get(NC + 2), expected(NC + 2))
        assert counting.calls == []


def test_an_undecodable_patch_leaves_its_base_cached(tmp_path):
    bases = [base_image(f) for f in range(NSF)]
    patches = [patch_image(f, c) for f in range(NSF) for c in range(1, NC)]
    b_arch, _ = ba.build_patch_archives(bases, patches, "webp", quality=95, lossless=True)
    blobs = ba.encode_images(patches, "webp", 95, lossless=True)
    blobs[NC - 1] = b"RIFF-not-an-image"  # frame 1, cluster 1
    p_arch = ba.build_archive(blobs, BOX[2] - BOX[0], BOX[3] - BOX[1], 95)
    path = tmp_path / "bad_patch.imx"
    path.write_bytes(b_arch + p_arch)
    m = {"path": str(path), "bases_offset": 0, "bases_size": len(b_arch),
         "patches_offset": len(b_arch), "patches_size": len(p_arch)}
    with open_reader(m) as r:
        with pytest.raises(RuntimeError, match=f"^Failed to decode blob at index {NC - 1}$"):
            r.get(NC + 1)
        assert r._cached_base_idx == 1 and np.array_equal(r._cached_base, base_image(1))
        assert np.array_equal(r.get(NC + 2), expected(NC + 2))
