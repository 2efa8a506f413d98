"""BlobReader: random access to the images of a scrambled blob archive."""
import numpy as np
import pytest

import blob_archive as ba
from fixtures.blob_archives import H, N, W, archives, images, open_webp, webp_blobs, write  # noqa: F401
from velatrix.engine import quillon, tessaro

def test_module_constants():
    assert tessaro.BLOB_MAGIC == b"VJPG"
    assert tessaro.BLOB_VERSION == 1
    assert tessaro.BLOB_HEADER_SIZE == 24
    assert tessaro.ENCRYPT_KEY == quillon.ENCRYPT_KEY


def test_header_facts(archives):
    with open_webp(archives) as r:
        assert (r.size(), r.width, r.height, r._quality) == (N, W, H, 77)
        assert r._data_offset == 24 + 8 * N
        assert r._file_size == archives["size"]
        assert r._base_offset == 1000
        assert r._key == quillon.ENCRYPT_KEY
        assert len(r._offsets) == N and r._offsets[0] == 24 + 8 * N


# get() and the rest of the frame-reader contract: test_frame_readers.py.

@pytest.mark.parametrize("preload", [False, True])
@pytest.mark.parametrize("index,expected", [(0, 0), (4, 4), (-1, 4), (-5, 0), (2, 2)])
def test_get_blob_index_rule(archives, webp_blobs, preload, index, expected):
    with open_webp(archives, preload) as r:
        assert r.get_blob(index) == webp_blobs[expected]


@pytest.mark.parametrize("preload", [False, True])
@pytest.mark.parametrize("index,text", [(5, "Frame index 5 out of range [0, 5)"),
                                        (-6, "Frame index -1 out of range [0, 5)"),
                                        (1 << 40, "Frame index 1099511627776 out of range [0, 5)")])
def test_get_blob_index_out_of_range(archives, preload, index, text):
    with open_webp(archives, preload) as r:
        with pytest.raises(IndexError) as err:
            r.get_blob(index)
        assert str(err.value) == text


def test_embedded_reads_like_standalone(archives, webp_blobs):
    alone = tessaro.BlobReader(archives["standalone"], decoder="webp")
    inside = open_webp(archives)
    for i in range(N):
        assert alone.get_blob(i) == inside.get_blob(i) == webp_blobs[i]
        assert np.array_equal(alone.get(i), inside.get(i))


def test_archive_end(archives, webp_blobs):
    # Without a size the last blob runs to the end of the file, with one it stops there.
    with tessaro.BlobReader(archives["trailing"]) as r:
        assert r.get_blob(-1) == webp_blobs[-1] + b"tail"
    with tessaro.BlobReader(archives["trailing"], file_size=len(archives["archive"])) as r:
        assert r.get_blob(-1) == webp_blobs[-1]
    # An embedded archive opened without a size also runs to the end of the file.
    with tessaro.BlobReader(archives["embedded"], base_offset=archives["offset"]) as r:
        tail = r._xor_decrypt_range(archives["size"], b"tail" * 10)
        assert r.get_blob(-1) == webp_blobs[-1] + tail


def test_preload(archives, webp_blobs):
    plain, pre = open_webp(archives), open_webp(archives, preload=True)
    assert pre._file is None and plain._file is not None
    assert pre._preload_base == pre._data_offset
    assert pre._preloaded == b"".join(webp_blobs)
    assert plain._preloaded is None and plain._decoded_cache is None
    for i in range(N):
        assert pre.get_blob(i) == plain.get_blob(i)
    first = pre.get(2)
    assert pre.get(2) is first and pre.get(-3) is first
    assert set(pre._decoded_cache) == {2}
    assert plain.get(2) is not plain.get(2)
    pre.close()
    assert pre._decoded_cache is None and pre._preloaded is None and pre._offsets is None


@pytest.mark.parametrize("preload", [False, True])
def test_empty_archive(tmp_path, preload):
    path = write(tmp_path, "empty.bin", ba.build_archive([], 16, 8))
    r = tessaro.BlobReader(path, preload=preload)
    assert (r.size(), r.width, r.height) == (0, 16, 8)
    assert r._decoded_cache is None and r._file is not None
    for index, text in [(0, "Frame index 0 out of range [0, 0)"),
                        (-1, "Frame index -1 out of range [0, 0)")]:
        with pytest.raises(IndexError) as err:
            r.get(index)
        assert str(err.value) == text
    r.close()
    assert r._file is None


def test_key_selection(tmp_path, webp_blobs):
    key = "ключ-ø"  # non-ASCII: the key is its UTF-8 bytes, the length counts bytes
    path = write(tmp_path, "keyed.bin", ba.build_archive(webp_blobs[:2], W, H, key=key.encode()))
    with tessaro.BlobReader(path, key, decoder="webp") as r:
        assert r._key == key.encode()
        assert r.get_blob(1) == webp_blobs[1]
    with pytest.raises(RuntimeError, match="bad magic"):
        tessaro.BlobReader(path)  # the default key does not open it


def test_key_that_is_not_utf8_fails_before_opening(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        tessaro.BlobReader(str(tmp_path / "missing.bin"), "\ud800")


def test_default_key_is_the_module_attribute(tmp_path, monkeypatch, webp_blobs):
    other = b"K" * 23
    path = write(tmp_path, "other.bin", ba.build_archive(webp_blobs[:1], W, H, key=other))
    monkeypatch.setattr(tessaro, "ENCRYPT_KEY", other)
    with tessaro.BlobReader(path) as r:
        assert r._key == other and r.get_blob(0) == webp_blobs[0]


def test_xor_decrypt_range(archives):
    archive = archives["archive"]
    plain = ba.scramble(archive)
    with open_webp(archives) as r:
        assert r._xor_decrypt_range(5, b"") == b""
        for start, end in [(0, 24), (7, 100), (23, 24), (30, len(archive))]:
            assert r._xor_decrypt_range(start, archive[start:end]) == plain[start:end]
        # The phase of a negative offset is its non-negative remainder.
        k = len(quillon.ENCRYPT_KEY)
        assert r._xor_decrypt_range(-k + 3, archive[3:40]) == plain[3:40]
        data = bytes(archive[:50])
        r._xor_decrypt_range(0, data)
        assert data == archive[:50]  # input unchanged


@pytest.mark.parametrize("content,text", [
    (b"", "Invalid blob archive: bad magic b''"),
    (b"VJ", "Invalid blob archive: bad magic b'VJ'"),
    (b"VJP'", "Invalid blob archive: bad magic b\"VJP'\""),
    (b"\x00\n\\x" + b"\x00" * 30, "Invalid blob archive: bad magic b'\\x00\\n\\\\x'"),
    (b"JPEG" + b"\x00" * 30, "Invalid blob archive: bad magic b'JPEG'"),
])
def test_bad_magic(tmp_path, content, text):
    path = write(tmp_path, "bad.bin", ba.scramble(content))
    with pytest.raises(RuntimeError) as err:
        tessaro.BlobReader(path)
    assert str(err.value) == text


def test_unsupported_version(tmp_path, webp_blobs):
    path = write(tmp_path, "v2.bin", ba.build_archive(webp_blobs, W, H, version=2))
    with pytest.raises(RuntimeError) as err:
        tessaro.BlobReader(path)
    assert str(err.value) == "Unsupported blob archive version: 2"


@pytest.mark.parametrize("plain", [
    b"VJPG\x01",                                     # version cut short
    b"VJPG\x01\x00\x05\x00",                         # header cut short
    ba.pack_archive([b"abc", b"def"], 4, 4)[:24 + 12],  # index cut short
    ba.pack_archive([b"abc"], 4, 4, frame_count=0xFFFFFFFF),  # count the file cannot hold
])
def test_short_header_or_index(tmp_path, plain):
    import struct
    path = write(tmp_path, "short.bin", ba.scramble(plain))
    with pytest.raises(struct.error):
        tessaro.BlobReader(path)


def test_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        tessaro.BlobReader(str(tmp_path / "missing.bin"))
    assert err.value.filename == str(tmp_path / "missing.bin")
    with pytest.raises(IsADirectoryError):
        tessaro.BlobReader(str(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        tessaro.BlobReader(str(tmp_path / "a\0b"))


def test_file_size_cuts_the_header(archives):
    # A declared size shorter than the header leaves no header to read.
    import struct
    with pytest.raises(struct.error):
        tessaro.BlobReader(archives["standalone"], file_size=10)


@pytest.mark.parametrize("preload", [False, True])
def test_untrusted_offsets(tmp_path, preload):
    blobs = [b"A" * 10, b"B" * 10, b"C" * 10]
    start = 24 + 8 * 3
    size = start + 30
    cases = {
        # a range whose end lies before its start is refused
        "descending": ([start + 20, start + 5, start + 25], {0: None, 1: b"A" * 5 + b"B" * 10 + b"C" * 5}),
        # an end past the archive is cut at its end: nothing outside is read
        "end past archive": ([start, 1 << 62, start + 20], {0: b"A" * 10 + b"B" * 10 + b"C" * 10, 1: None}),
        # a last start past the archive end lies after its end (the archive end)
        "last past end": ([start, start + 10, 1 << 62], {1: b"B" * 10 + b"C" * 10, 2: None}),
    }
    for name, (offsets, expect) in cases.items():
        path = write(tmp_path, "o.bin", ba.scramble(ba.pack_archive(blobs, 4, 4, offsets=offsets)))
        with tessaro.BlobReader(path, decoder="webp", preload=preload) as r:
            for i, want in expect.items():
                if want is None:
                    with pytest.raises(RuntimeError) as err:
                        r.get_blob(i)
                    assert str(err.value) == "Failed to decode blob at index %d" % i, name
                else:
                    assert r.get_blob(i) == want, name
            assert r._file_size == size
    # A start inside the file but past the declared archive is cut to an empty range.
    path = write(tmp_path, "p.bin", ba.scramble(ba.pack_archive(blobs, 4, 4)) + b"outside")
    with tessaro.BlobReader(path, file_size=size - 10, preload=preload) as r:
        assert r.get_blob(1) == b"B" * 10 and r.get_blob(2) == b""


def test_preload_with_untrusted_data_offset(tmp_path):
    blobs = [b"A" * 10, b"B" * 10]
    start = 24 + 16
    for data_offset in (start + 5, 1 << 60, 0):
        path = write(tmp_path, "d.bin", ba.scramble(
            ba.pack_archive(blobs, 4, 4, data_offset=data_offset)))
        with tessaro.BlobReader(path, preload=True) as r:
            # Slices are cut to the preloaded region, never read outside it.
            got0, got1 = r.get_blob(0), r.get_blob(1)
            if data_offset == 0:  # the whole archive preloaded
                assert (got0, got1) == (b"A" * 10, b"B" * 10)
            elif data_offset == start + 5:
                assert (got0, got1) == (b"A" * 5, b"B" * 10)
            else:
                assert (got0, got1) == (b"", b"")


@pytest.mark.parametrize("preload,label", [(False, -1), (True, 4)])
def test_decode_error_names_the_index(tmp_path, webp_blobs, preload, label):
    blobs = webp_blobs[:4] + [b"not an image"]
    path = write(tmp_path, "bad5.bin", ba.build_archive(blobs, W, H))
    with tessaro.BlobReader(path, decoder="webp", preload=preload) as r:
        with pytest.raises(RuntimeError) as err:
            r.get(-1)
        assert str(err.value) == "Failed to decode blob at index %d" % label
        if preload:
            assert 4 not in r._decoded_cache


@pytest.mark.parametrize("preload", [False, True])
def test_empty_blob_is_a_decode_error(tmp_path, webp_blobs, preload):
    path = write(tmp_path, "e.bin", ba.build_archive([b"", webp_blobs[1]], W, H))
    with tessaro.BlobReader(path, decoder="webp", preload=preload) as r:
        assert r.get_blob(0) == b""
        with pytest.raises(RuntimeError, match="^Failed to decode blob at index 0$"):
            r.get(0)
        with pytest.raises(RuntimeError, match="^Failed to decode blob at index 7$"):
            r._decode_blob(b"", 7)
        assert r.get(1).shape == (H, W, 3)


def test_image_larger_than_its_data_can_justify_is_refused(tmp_path, webp_blobs):
    # 38 bytes of lossless WebP that decode to 75 MB of one flat colour.
    flat = ba.encode_image(np.full((5000, 5000, 3), 90, np.uint8), "webp", lossless=True)
    path = write(tmp_path, "bomb.bin", ba.build_archive([flat, webp_blobs[0]], W, H))
    with tessaro.BlobReader(path, decoder="webp") as r:
        with pytest.raises(RuntimeError, match="^Failed to decode blob at index 0$"):
            r.get(0)
        assert r.get(1).shape == (H, W, 3)


def test_decode_blob(archives, images, webp_blobs):
    with open_webp(archives) as r:
        assert np.array_equal(r._decode_blob(webp_blobs[3]), images[3])
        with pytest.raises(RuntimeError, match="^Failed to decode blob at index -1$"):
            r._decode_blob(b"\x00" * 20)


@pytest.mark.parametrize("decoder", ["webp", "WEBP", "Jpeg", "png", ""])
def test_decoders_other_than_jpeg_use_the_general_decoder(archives, images, monkeypatch, decoder):
    monkeypatch.setattr(tessaro, "decode_jpeg", lambda data: pytest.fail("decode_jpeg called"))
    with tessaro.BlobReader(archives["standalone"], decoder=decoder) as r:
        assert np.array_equal(r.get(1), images[1])


def test_jpeg_decoder_is_looked_up_at_each_call(archives, monkeypatch):
    calls = []
    marker = object()

    def fake(data):
        calls.append(data)
        return marker

    with tessaro.BlobReader(archives["standalone"], decoder="jpeg") as r:
        monkeypatch.setattr(tessaro, "decode_jpeg", fake)
        assert r.get(2) is marker  # returned unchanged, without a test
        assert r._decode_blob(b"xyz", 9) is marker
        assert calls == [r.get_blob(2), b"xyz"]


def test_jpeg_archive(tmp_path, images):
    blobs = ba.encode_images(images, "jpeg", quality=95)
    path = write(tmp_path, "j.bin", ba.build_archive(blobs, W, H))
    for preload in (False, True):
        with tessaro.BlobReader(path, preload=preload) as r:
            got = r.get(3)
            assert got.shape == (H, W, 3) and got.dtype == np.uint8
            # Lossy: compare inside the flat areas.
            assert np.abs(got[H - 4, W - 4].astype(int) - images[3][H - 4, W - 4]).max() <= 6
            assert np.abs(got[3, 3].astype(int) - images[3][3, 3]).max() <= 6


def test_argument_types(archives, tmp_path):
    class Text(str):
        pass

    path = archives["standalone"]
    bad = [
        ((path.encode(),), {}, "path"), ((Text(path),), {}, "path"), ((None,), {}, "path"),
        ((path, b"k"), {}, "key"), ((path, None), {}, "key"),
        ((path, "", "2"), {}, "thread_count"),
        ((path,), {"decoder": None}, "decoder"), ((path,), {"decoder": Text("webp")}, "decoder"),
        ((path,), {"base_offset": "0"}, "base_offset"), ((path,), {"file_size": b"1"}, "file_size"),
    ]
    for args, kwargs, name in bad:
        with pytest.raises(TypeError, match="'%s'" % name):
            tessaro.BlobReader(*args, **kwargs)
    with pytest.raises(TypeError):
        tessaro.BlobReader(path, "", 0, "webp")  # at most three positional arguments
    # Numbers are converted through int(), fractions cut toward zero; preload by truth.
    with tessaro.BlobReader(path, "", 3.9, base_offset=0.7, file_size=0.0, preload=[1]) as r:
        assert r._base_offset == 0 and r._file is None
        for call in (r.get, r.get_blob):
            with pytest.raises(TypeError, match="'index'"):
                call("1")
        assert r.get_blob(1.9) == r.get_blob(1)
        with pytest.raises(TypeError, match="'blob'"):
            r._decode_blob(bytearray(b"x"))
        with pytest.raises(TypeError, match="'data'"):
            r._xor_decrypt_range(0, bytearray(b"x"))
        with pytest.raises(TypeError, match="'file_offset'"):
            r._xor_decrypt_range("0", b"x")


def test_negative_base_offset(archives):
    with pytest.raises(OSError):
        tessaro.BlobReader(archives["standalone"], base_offset=-1)


def test_get_blob_after_close(archives):
    r = open_webp(archives)
    r.close()
    with pytest.raises(RuntimeError, match="closed"):
        r.get_blob(0)
