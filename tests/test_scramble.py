"""Scrambled data files: the key setting, the XOR rule and the five functions."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from fixtures.children import child_env
from fixtures.threads import WAIT
from velatrix.engine import quillon
from velatrix.engine.quillon import (
    ENCRYPT_KEY,
    _streaming_xor_decrypt_file,
    _write_xor_encrypted,
    is_encrypted_file,
    read_and_decrypt_file,
    xor_decrypt_bytes,
)

DEFAULT_KEY = b"velatrix-model-key-2026"


def reference(data, key, phase=0):
    """The rule, byte by byte: stored[p] = plain[p] ^ key[(phase + p) mod k]."""
    k = len(key)
    return bytes(b ^ key[(phase + i) % k] for i, b in enumerate(data))


def pattern(n, seed=7):
    return bytes((i * 131 + seed * (i >> 8)) & 0xFF for i in range(n))


class Sink:
    def __init__(self):
        self.calls = []

    def write(self, data):
        self.calls.append(data)
        return "ignored"


# --- the key setting -----------------------------------------------------------------------

def import_key(value):
    env = child_env()
    env.pop("VELATRIX_ENCRYPT_KEY", None)
    if value is not None:
        env["VELATRIX_ENCRYPT_KEY"] = value
    return subprocess.run(
        [sys.executable, "-c", "from velatrix.engine import quillon; print(quillon.ENCRYPT_KEY)"],
        capture_output=True, text=True, env=env, timeout=WAIT,
    )


def test_default_key():
    run = import_key(None)
    assert run.returncode == 0 and run.stdout.strip() == repr(DEFAULT_KEY)
    assert type(ENCRYPT_KEY) is bytes and len(ENCRYPT_KEY) == 23 and ENCRYPT_KEY.isascii()


def test_key_from_the_environment():
    run = import_key("ABCDEFGHIJKLMNOPQRSTUVW")
    assert run.returncode == 0 and run.stdout.strip() == repr(b"ABCDEFGHIJKLMNOPQRSTUVW")


@pytest.mark.parametrize("value", ["", "short-secret", "x" * 24, "é" * 23, "é" + "x" * 21])
def test_bad_key_is_refused_at_import_without_showing_it(value):
    run = import_key(value)
    assert run.returncode != 0
    assert "ImportError: VELATRIX_ENCRYPT_KEY must be exactly 23 ASCII characters" in run.stderr
    if value:
        assert value not in run.stderr


def test_default_key_is_bound_at_load(monkeypatch, tmp_path):
    monkeypatch.setattr(quillon, "ENCRYPT_KEY", b"other")
    path = tmp_path / "f.vxtensor"
    path.write_bytes(b"abc")
    assert xor_decrypt_bytes(b"abc") == reference(b"abc", ENCRYPT_KEY)
    assert read_and_decrypt_file(str(path)) == reference(b"abc", ENCRYPT_KEY)


# --- is_encrypted_file -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "path, expected",
    [
        ("videos/idle.vxtensor", True),
        (".vxtensor", True),
        ("missing/dir/a.vxtensor", True),
        ("a.VXTENSOR", False),
        ("a.vxtensor.mp4", False),
        ("a.mp4", False),
        ("vxtensor", False),
        ("", False),
        ("a\0.vxtensor", True),
        ("\ud800.vxtensor", True),
    ],
)
def test_is_encrypted_file(path, expected):
    assert is_encrypted_file(path) is expected


# --- xor_decrypt_bytes -----------------------------------------------------------------------

@pytest.mark.parametrize("key_len", [1, 3, 8, 23, 64, 4095, 4096, 5000])
def test_xor_matches_the_rule(key_len):
    key = pattern(key_len, seed=3)
    for n in (0, 1, 7, 8, 9, 31, 32, 33, key_len - 1, key_len, key_len + 1, 8191, 8193, 20000, 70001):
        data = pattern(n)
        out = xor_decrypt_bytes(data, key)
        assert type(out) is bytes and out == reference(data, key), (key_len, n)
        assert xor_decrypt_bytes(out, key) == data


@pytest.mark.parametrize("key_len, phase", [(23, 0), (23, 11), (1, 0), (256, 255), (300, 7)])
def test_xor_of_a_buffer_larger_than_the_caches(key_len, phase):
    import numpy as np

    n = (9 << 20) + 37
    data = np.random.default_rng(key_len).integers(0, 256, n, dtype=np.uint8)
    key = pattern(key_len, seed=5)
    stream = np.resize(np.roll(np.frombuffer(key, np.uint8), -phase), n)
    expected = (data ^ stream).tobytes()
    if phase == 0:
        assert xor_decrypt_bytes(data.tobytes(), key) == expected
    sink = Sink()
    _write_xor_encrypted(sink, phase + key_len * 1000, data.tobytes(), key)
    assert sink.calls == [expected]


def test_xor_defaults_and_edges():
    assert xor_decrypt_bytes(b"") == b""
    assert xor_decrypt_bytes(b"\x00" * 50) == (ENCRYPT_KEY * 3)[:50]
    data = pattern(100)
    copy = bytes(data)
    xor_decrypt_bytes(data)
    assert data == copy


def test_xor_concurrent_calls():
    data = [pattern(300000, seed=s) for s in range(4)]
    expected = [reference(d[:1000], ENCRYPT_KEY) for d in data]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(xor_decrypt_bytes, data * 3))
    assert [g[:1000] for g in got] == expected * 3
    assert all(xor_decrypt_bytes(g) == d for g, d in zip(got, data * 3))


# --- read_and_decrypt_file ------------------------------------------------------------------

def test_read_and_decrypt_file(tmp_path):
    plain = pattern(100000)
    path = tmp_path / "v.vxtensor"
    path.write_bytes(xor_decrypt_bytes(plain))
    assert read_and_decrypt_file(str(path)) == plain
    path.write_bytes(b"")
    assert read_and_decrypt_file(str(path)) == b""
    path.write_bytes(b"\x01\x02")
    assert read_and_decrypt_file(str(path), b"\x01") == b"\x00\x03"


def test_read_and_decrypt_file_calls_the_module_xor(monkeypatch, tmp_path):
    path = tmp_path / "v.vxtensor"
    path.write_bytes(b"content")
    seen = []
    monkeypatch.setattr(quillon, "xor_decrypt_bytes", lambda data, key: seen.append((data, key)) or b"patched")
    assert read_and_decrypt_file(str(path), b"k") == b"patched"
    assert seen == [(b"content", b"k")]


def test_read_and_decrypt_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        read_and_decrypt_file(str(tmp_path / "missing.vxtensor"), b"")  # the file error comes first
    assert e.value.filename == str(tmp_path / "missing.vxtensor")
    with pytest.raises(IsADirectoryError):
        read_and_decrypt_file(str(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        read_and_decrypt_file(str(tmp_path / "a\0b"))
    path = tmp_path / "x"
    path.write_bytes(b"abc")
    with pytest.raises(ZeroDivisionError):
        read_and_decrypt_file(str(path), b"")


# --- _write_xor_encrypted ---------------------------------------------------------------------

def test_blocks_at_their_offsets_equal_the_whole_file():
    a, b = pattern(37), pattern(1000, seed=2)
    sink = Sink()
    assert _write_xor_encrypted(sink, 0, a, ENCRYPT_KEY) is None
    _write_xor_encrypted(sink, len(a), b, ENCRYPT_KEY)
    assert len(sink.calls) == 2 and all(type(c) is bytes for c in sink.calls)
    assert b"".join(sink.calls) == xor_decrypt_bytes(a + b)


@pytest.mark.parametrize("offset, phase", [(23 * 5, 0), (25, 2), (-1, 22), (-24, 22), (3.9, 3), (True, 1)])
def test_block_phase(offset, phase):
    sink = Sink()
    data = pattern(60)
    _write_xor_encrypted(sink, offset, data, ENCRYPT_KEY)
    assert sink.calls == [reference(data, ENCRYPT_KEY, phase)]


def test_write_xor_encrypted_errors():
    sink = Sink()
    with pytest.raises(ZeroDivisionError):
        _write_xor_encrypted(sink, 0, b"abc", b"")
    assert sink.calls == []

    class Broken:
        def write(self, data):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError):
        _write_xor_encrypted(Broken(), 0, b"abc", b"k")
    with pytest.raises(TypeError) as e:
        _write_xor_encrypted(sink, "0", b"abc", b"k")
    assert str(e.value) == "_write_xor_encrypted() argument 'file_offset' must be int, not str"
    with pytest.raises(TypeError):
        _write_xor_encrypted(sink, 0, bytearray(b"abc"), b"k")
    with pytest.raises(TypeError):
        _write_xor_encrypted(sink, 0, b"abc")
    assert sink.calls == []


# --- _streaming_xor_decrypt_file -------------------------------------------------------------

@pytest.fixture
def source(tmp_path):
    path = tmp_path / "src.bin"
    path.write_bytes(pattern(3000))
    return path


@pytest.mark.parametrize("chunk_size", [1, 5, 262144, 10**6, 2**40, 7.9, None])
def test_streaming_matches_whole_file(source, tmp_path, chunk_size):
    dst = tmp_path / "dst.vxtensor"
    args = (str(source), str(dst), ENCRYPT_KEY) + (() if chunk_size is None else (chunk_size,))
    assert _streaming_xor_decrypt_file(*args) is None
    assert dst.read_bytes() == read_and_decrypt_file(str(source)) == xor_decrypt_bytes(source.read_bytes())


def test_streaming_empty_key(source, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    dst = tmp_path / "dst"
    _streaming_xor_decrypt_file(str(empty), str(dst), b"")
    assert dst.read_bytes() == b""
    dst.write_bytes(b"old content")
    with pytest.raises(ZeroDivisionError):
        _streaming_xor_decrypt_file(str(source), str(dst), b"")
    assert dst.read_bytes() == b""


def test_streaming_file_errors(source, tmp_path):
    dst = tmp_path / "dst"
    dst.write_bytes(b"keep")
    with pytest.raises(FileNotFoundError) as e:
        _streaming_xor_decrypt_file(str(tmp_path / "missing"), str(dst), ENCRYPT_KEY)
    assert e.value.filename == str(tmp_path / "missing")
    assert dst.read_bytes() == b"keep"
    with pytest.raises(IsADirectoryError):
        _streaming_xor_decrypt_file(str(source), str(tmp_path), ENCRYPT_KEY)
    with pytest.raises(FileNotFoundError):
        _streaming_xor_decrypt_file(str(source), str(tmp_path / "no" / "dst"), ENCRYPT_KEY)


@pytest.mark.parametrize("chunk_size", [0, -1, 0.5, -262144])
def test_streaming_refuses_non_positive_chunk_size(source, tmp_path, chunk_size):
    dst = tmp_path / "dst"
    with pytest.raises(ValueError, match="chunk_size"):
        _streaming_xor_decrypt_file(str(source), str(dst), ENCRYPT_KEY, chunk_size)
    assert not dst.exists()


def test_streaming_refuses_the_source_as_destination(source, tmp_path):
    original = source.read_bytes()
    hard = tmp_path / "hard"
    os.link(source, hard)
    soft = tmp_path / "soft"
    soft.symlink_to(source)
    for dst in (source, hard, soft, tmp_path / "." / "src.bin"):
        with pytest.raises(ValueError, match="same file"):
            _streaming_xor_decrypt_file(str(source), str(dst), ENCRYPT_KEY)
    assert source.read_bytes() == original


# --- argument rules ----------------------------------------------------------------------------

class B(bytes):
    pass


@pytest.mark.parametrize("bad", [bytearray(b"ab"), memoryview(b"ab"), B(b"ab"), None, "ab"])
def test_byte_parameters_take_exact_bytes(bad, tmp_path):
    calls = [
        lambda: xor_decrypt_bytes(bad),
        lambda: xor_decrypt_bytes(b"ab", bad),
        lambda: read_and_decrypt_file(str(tmp_path / "missing"), bad),
        lambda: _write_xor_encrypted(Sink(), 0, bad, b"k"),
        lambda: _write_xor_encrypted(Sink(), 0, b"ab", bad),
        lambda: _streaming_xor_decrypt_file(str(tmp_path / "missing"), str(tmp_path / "d"), bad),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    assert os.listdir(tmp_path) == []
    with pytest.raises(TypeError) as e:
        xor_decrypt_bytes(b"", bad)
    note = " (subclasses of built-in types are rejected)" if isinstance(bad, bytes) else ""
    assert str(e.value) == f"xor_decrypt_bytes() argument 'key' must be bytes, not {type(bad).__name__}{note}"


@pytest.mark.parametrize("bad", [b"a.vxtensor", None, 3])
def test_text_parameters_take_exact_str(bad, tmp_path):
    import pathlib

    for call in (is_encrypted_file, read_and_decrypt_file,
                 lambda p: _streaming_xor_decrypt_file(p, str(tmp_path / "d"), b"k"),
                 lambda p: _streaming_xor_decrypt_file(str(tmp_path / "s"), p, b"k")):
        for value in (bad, pathlib.Path("a.vxtensor")):
            with pytest.raises(TypeError):
                call(value)
    assert os.listdir(tmp_path) == []
