"""The .imx container: byte format, reader, writer and magic tests."""
import json
import os
import pathlib
import stat
import struct
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from fixtures.children import child_env
from fixtures.threads import WAIT
from velatrix.engine import quillon
from velatrix.engine.quillon import ImxContainer, is_imx_file, is_imx_v2_file, write_imx_v2_container

WORKED_EXAMPLE = bytes.fromhex(
    "494D580002000200"
    "010061" "3A00000000000000" "0200000000000000"
    "0D00" + b"manifest.json".hex() + "3C00000000000000" "0200000000000000"
    "78797B7D"
)


def raw_container(records, data=b"", version=2, count=None):
    """Container bytes from (name bytes, offset, size) records, for tables the writer never makes."""
    out = bytearray(b"IMX\x00" + struct.pack("<HH", version, len(records) if count is None else count))
    for name, offset, size in records:
        out += struct.pack("<H", len(name)) + name + struct.pack("<QQ", offset, size)
    return bytes(out) + data


@pytest.fixture
def put(tmp_path):
    def put(content, name="model.imx"):
        path = tmp_path / name
        path.write_bytes(content)
        return str(path)

    return put


def manifest_container(put, manifest_bytes):
    return ImxContainer(put(raw_container([(b"manifest.json", 26 + 13, len(manifest_bytes))], manifest_bytes)))


# --- constants and the worked example -------------------------------------------------

def test_module_constants_in_order():
    assert quillon.IMX_MAGIC == b"IMX\x00"
    assert quillon.IMX_VERSION == 2
    assert quillon._OLD_IMX_V1_MAGIC == b"VIMX"
    names = list(vars(quillon))
    order = [names.index(n) for n in ("ENCRYPT_KEY", "IMX_MAGIC", "IMX_VERSION", "_OLD_IMX_V1_MAGIC")]
    assert order == sorted(order)


def test_worked_example_byte_for_byte(tmp_path):
    path = str(tmp_path / "ex.imx")
    assert write_imx_v2_container(path, {"a": b"xy", "manifest.json": b"{}"}) is None
    assert pathlib.Path(path).read_bytes() == WORKED_EXAMPLE

    c = ImxContainer(path)
    assert type(c).__bases__ == (object,)
    assert list(vars(c)) == ["path", "_entries", "_metadata"]
    assert c.path == path
    assert c._entries == {"a": (58, 2), "manifest.json": (60, 2)}
    assert c.list_files() == ["a", "manifest.json"]
    assert c.has_metadata is True
    assert c.metadata == {} and type(c.metadata) is dict
    assert c.format_version == 1
    assert c.read_file("a") == b"xy"
    assert c.get_entry("manifest.json") == (60, 2)


def test_empty_container(tmp_path):
    path = str(tmp_path / "empty.imx")
    write_imx_v2_container(path, {})
    assert pathlib.Path(path).read_bytes() == b"IMX\x00\x02\x00\x00\x00"
    c = ImxContainer(path)
    assert c.list_files() == [] and c._entries == {}
    assert c.find_files("*") == [] and c.find_files("") == []
    assert (c.has_metadata, c.metadata, c.format_version) == (False, None, 0)


def test_round_trip_keeps_names_order_and_contents(tmp_path):
    files = {
        "videos/idle.mp4": bytes(range(256)) * 40,
        "": b"entry with an empty name",
        "zz/ünïcødé ✓.bin": bytearray(b"\x00\xff" * 9),
        "manifest.json": json.dumps({"format_version": 2, "videos": {"idle": {}}}).encode(),
        "empty": b"",
        "a": b"last",
    }
    path = str(tmp_path / "rt.imx")
    write_imx_v2_container(path, files)
    c = ImxContainer(path)
    assert c.list_files() == list(files)
    for name, value in files.items():
        assert c.read_file(name) == bytes(value)
        assert c.has_file(name)
    offsets = [c.get_entry(n) for n in files]
    assert offsets[0][0] == 8 + sum(18 + len(n.encode()) for n in files)
    for (o1, s1), (o2, _) in zip(offsets, offsets[1:]):
        assert o2 == o1 + s1
    assert offsets[-1][0] + offsets[-1][1] == os.path.getsize(path)
    assert c.format_version == 2 and c.metadata["videos"] == {"idle": {}}


# --- opening failures ------------------------------------------------------------------

@pytest.mark.parametrize("content", [b"", b"IMX", b"VIMX", b"VIMXabc", b"IMX\x00\x02\x00\x00"])
def test_too_small(put, content):
    with pytest.raises(RuntimeError) as e:
        ImxContainer(put(content))
    assert str(e.value) == "File too small to be an IMX container"


def test_version_1_upgrade_message(put):
    path = put(b"VIMX" + bytes(20), name="old model.imx")
    with pytest.raises(RuntimeError) as e:
        ImxContainer(path)
    text = str(e.value)
    head, line1, line2 = text.split("\n")
    assert head == "This model uses an outdated container format (IMX v1). Please upgrade:"
    assert line1.startswith("  ") and "velatrix" in line1 and line1[2] != " "
    assert line2.startswith("  ") and line2.endswith(" " + path)


@pytest.mark.parametrize("magic", [b"PK\x03\x04", b"imx\x00", b"IMX'", b"\x00\x00\x00\x00"])
def test_bad_magic_names_the_bytes(put, magic):
    with pytest.raises(RuntimeError) as e:
        ImxContainer(put(magic + bytes(8)))
    assert str(e.value) == "Not an IMX file: bad magic " + repr(magic)


def test_os_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        ImxContainer(str(tmp_path / "missing.imx"))
    assert e.value.filename == str(tmp_path / "missing.imx")
    with pytest.raises(IsADirectoryError):
        ImxContainer(str(tmp_path))


@pytest.mark.parametrize("version", [0, 1, 3, 0xFFFF])
def test_container_version_is_not_interpreted(put, version):
    c = ImxContainer(put(raw_container([(b"a", 26 + 1, 2)], b"hi", version=version)))
    assert c.read_file("a") == b"hi"


@pytest.mark.parametrize(
    "content, error, text",
    [
        # more records announced than present: the next name length is missing
        (raw_container([(b"a", 0, 0)], count=2), struct.error, "unpack requires a buffer of 2 bytes"),
        (raw_container([], count=1) + b"\x01", struct.error, "unpack requires a buffer of 2 bytes"),
        # cut inside the range fields, and a name cut short by the end of the file
        (raw_container([(b"a", 0, 0)])[:-3], struct.error, "unpack requires a buffer of 16 bytes"),
        (raw_container([], count=1) + b"\x09\x00abc", struct.error, "unpack requires a buffer of 16 bytes"),
        # a short name that ends inside a UTF-8 sequence fails to decode first
        (raw_container([], count=1) + b"\x09\x00a\xc3", UnicodeDecodeError, None),
        # a bad name before the cut is reported before the cut
        (raw_container([(b"\xff", 0, 0)], count=2), UnicodeDecodeError, None),
    ],
)
def test_damaged_table(put, content, error, text):
    with pytest.raises(error) as e:
        ImxContainer(put(content))
    if text is not None:
        assert str(e.value) == text


def test_huge_counts_and_names_are_bounded_by_the_file(put):
    # 65535 records announced, each claiming a 65535-byte name, in a 12-byte file.
    with pytest.raises(struct.error):
        ImxContainer(put(raw_container([], count=0xFFFF) + b"\xff\xff\x00\x00"))


def test_invalid_manifest_json_fails_construction(put):
    with pytest.raises(json.JSONDecodeError):
        manifest_container(put, b"{not json")
    with pytest.raises(UnicodeDecodeError):
        manifest_container(put, b'{"a": "\xff"}')


# --- table semantics -------------------------------------------------------------------

def test_duplicate_names_later_range_first_place(put):
    c = ImxContainer(put(raw_container([(b"x", 10, 1), (b"y", 20, 2), (b"x", 30, 3)])))
    assert c.get_entry("x") == (30, 3)
    assert c.list_files() == ["x", "y"]


def test_ranges_past_the_end_are_read_as_far_as_the_file_goes(put):
    top = 2**64 - 1
    records = [(b"tail", 0, 1000), (b"at_end", 0, 5), (b"past", 10**9, 5), (b"huge", top, top),
               (b"big_size", 3, 2**63 + 5), (b"beyond_2_63", 2**63, 4)]
    size = len(raw_container(records))
    records[1] = (b"at_end", size, 5)
    content = raw_container(records)
    c = ImxContainer(put(content))
    assert c.get_entry("huge") == (top, top)
    assert c.get_entry("tail") == (0, 1000)
    assert c.read_file("tail") == content
    assert c.read_file("big_size") == content[3:]
    for name in ("at_end", "past", "huge", "beyond_2_63"):
        assert c.read_file(name) == b""


def test_missing_name_key_error(put):
    c = ImxContainer(put(raw_container([(b"a", 0, 0)])))
    for name in ("nope", "it's", ""):
        for call in (c.read_file, c.get_entry):
            with pytest.raises(KeyError) as e:
                call(name)
            assert e.value.args == ("File not found in IMX container: " + repr(name),)
        assert c.has_file(name) is False


def test_methods_read_the_attributes_at_call_time(put, tmp_path):
    c = ImxContainer(put(raw_container([(b"a", 0, 3)])))
    c._entries["b"] = (1, 2)
    assert c.read_file("b") == b"MX"
    other = tmp_path / "other.bin"
    other.write_bytes(b"hello")
    c.path = str(other)
    assert c.read_file("a") == b"hel"


def test_read_file_sees_an_unreadable_file(put):
    path = put(raw_container([(b"a", 0, 3)]))
    c = ImxContainer(path)
    os.remove(path)
    with pytest.raises(FileNotFoundError):
        c.read_file("a")


def test_concurrent_reads(tmp_path):
    files = {f"e{i}": bytes([i]) * (1000 + i) for i in range(32)}
    path = str(tmp_path / "many.imx")
    write_imx_v2_container(path, files)
    c = ImxContainer(path)
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(c.read_file, list(files) * 4))
    assert got == list(files.values()) * 4


# --- manifest ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "manifest, expected",
    [
        ({"format_version": 2}, 2),
        ({"version": 3}, 3),
        ({}, 1),
        ({"format_version": 2.9}, 2),
        ({"format_version": -2.9}, -2),
        ({"format_version": True}, 1),
        ({"format_version": False}, 0),
        ({"format_version": None, "version": 3}, None),
        ({"format_version": 7, "version": 3}, 7),
        ({"format_version": 10**30}, 10**30),
    ],
)
def test_format_version(put, manifest, expected):
    assert manifest_container(put, json.dumps(manifest).encode()).format_version == expected


@pytest.mark.parametrize("value", ['"2"', "[2]", '{"v": 2}'])
def test_format_version_of_wrong_kind_is_a_type_error(put, value):
    c = manifest_container(put, b'{"format_version": ' + value.encode() + b"}")
    with pytest.raises(TypeError):
        c.format_version


def test_null_manifest_counts_as_absent(put):
    c = manifest_container(put, b"null")
    assert (c.has_metadata, c.metadata, c.format_version) == (False, None, 0)


@pytest.mark.parametrize("document", [b"[1, 2]", b'"text"', b"3", b"true"])
def test_manifest_that_is_not_an_object(put, document):
    c = manifest_container(put, document)
    assert c.has_metadata is True
    with pytest.raises(TypeError):
        c.metadata
    with pytest.raises(AttributeError):
        c.format_version


def test_manifest_in_utf16_with_bom_is_parsed(put):
    c = manifest_container(put, '{"format_version": 4}'.encode("utf-16"))
    assert c.format_version == 4


def test_metadata_is_the_stored_object(put):
    c = manifest_container(put, b'{"model_type": "x"}')
    assert c.metadata is c.metadata is c._metadata
    c.metadata["model_type"] = "changed"
    assert c.metadata["model_type"] == "changed"
    with pytest.raises(AttributeError):
        c.metadata = {}


def test_manifest_uses_the_later_record(put):
    content = raw_container([(b"manifest.json", 0, 1), (b"manifest.json", 0, 0)])
    content = raw_container([(b"manifest.json", 0, 1), (b"manifest.json", len(content), 2)], b"{}")
    assert ImxContainer(put(content)).metadata == {}


# --- find_files ------------------------------------------------------------------------

def test_find_files_shell_patterns(tmp_path):
    names = ["videos/idle.mp4", "videos/TALK.MP4", "a.mp4", "b1.h5", "b2.h5", "bx.h5", "[x]"]
    path = str(tmp_path / "f.imx")
    write_imx_v2_container(path, {n: b"" for n in names})
    c = ImxContainer(path)
    cases = {
        "*.mp4": ["videos/idle.mp4", "a.mp4"],
        "*.MP4": ["videos/TALK.MP4"],
        "videos/*": ["videos/idle.mp4", "videos/TALK.MP4"],
        "b?.h5": ["b1.h5", "b2.h5", "bx.h5"],
        "b[0-9].h5": ["b1.h5", "b2.h5"],
        "b[!0-9].h5": ["bx.h5"],
        "[[]x]": ["[x]"],
        "idle.mp4": [],
        "*": names,
    }
    for pattern, expected in cases.items():
        assert c.find_files(pattern) == expected, pattern


# --- magic tests -------------------------------------------------------------------------

@pytest.mark.parametrize("test", [is_imx_file, is_imx_v2_file])
def test_magic_tests(tmp_path, put, test):
    assert test(str(tmp_path / "missing")) is False
    assert test(str(tmp_path)) is False
    assert test(put(b"IMX")) is False
    assert test(put(b"VIMX" + bytes(8))) is False
    assert test(put(b"IMX\x00")) is True  # too small for ImxContainer, still the magic
    assert test(put(WORKED_EXAMPLE)) is True


# --- argument rules ----------------------------------------------------------------------

def test_path_objects_are_refused(tmp_path):
    path = tmp_path / "p.imx"
    write_imx_v2_container(str(path), {})
    calls = [
        (lambda: ImxContainer(path), "ImxContainer() argument 'path' must be str, not PosixPath"),
        (lambda: is_imx_file(path), "is_imx_file() argument 'path' must be str, not PosixPath"),
        (lambda: is_imx_v2_file(path), "is_imx_v2_file() argument 'path' must be str, not PosixPath"),
        (lambda: write_imx_v2_container(path, {}),
         "write_imx_v2_container() argument 'output_path' must be str, not PosixPath"),
    ]
    for call, text in calls:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text


def test_exact_types_for_names_and_files(put, tmp_path):
    class S(str):
        pass

    c = ImxContainer(put(raw_container([(b"a", 0, 0)])))
    for call in (c.read_file, c.get_entry, c.has_file, c.find_files):
        for bad in (S("a"), b"a", None, 1):
            with pytest.raises(TypeError):
                call(bad)
    with pytest.raises(TypeError) as e:
        ImxContainer(S(str(tmp_path)))
    assert str(e.value) == "ImxContainer() argument 'path' must be str, not S (subclasses of built-in types are rejected)"

    from collections import OrderedDict

    target = tmp_path / "w.imx"
    for bad in (OrderedDict(a=b""), [("a", b"")], None):
        with pytest.raises(TypeError):
            write_imx_v2_container(str(target), bad)
    assert not target.exists()


def test_nul_in_a_path_is_refused(tmp_path):
    bad = str(tmp_path / "a\0b")
    for call in (ImxContainer, is_imx_file, is_imx_v2_file, lambda p: write_imx_v2_container(p, {})):
        with pytest.raises(ValueError, match="embedded null byte"):
            call(bad)
    assert os.listdir(tmp_path) == []


# --- writer failures -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "files, error",
    [
        ({"a": "text"}, TypeError),
        ({"a": b"ok", "b": memoryview(b"xy")}, TypeError),
        ({"a": [1, 2]}, TypeError),
        ({"a": 5}, TypeError),
        ({"a": b"", 7: b""}, AttributeError),
        ({"\ud800": b""}, UnicodeEncodeError),
        ({"n" * 65536: b""}, struct.error),
        ({str(i): b"" for i in range(65536)}, struct.error),
    ],
)
def test_writer_refusals_leave_the_target_alone(tmp_path, files, error):
    target = tmp_path / "model.imx"
    target.write_bytes(b"precious")
    with pytest.raises(error):
        write_imx_v2_container(str(target), files)
    assert target.read_bytes() == b"precious"
    assert os.listdir(tmp_path) == ["model.imx"]
    fresh = tmp_path / "fresh.imx"
    with pytest.raises(error):
        write_imx_v2_container(str(fresh), files)
    assert not fresh.exists()


def test_writer_value_type_error_text(tmp_path):
    with pytest.raises(TypeError) as e:
        write_imx_v2_container(str(tmp_path / "x.imx"), {"a": b"", "b": "text"})
    assert str(e.value) == "write_imx_v2_container() value of entry 'b' must be bytes or bytearray, not str"


def test_writer_size_limits_are_inclusive(tmp_path):
    path = str(tmp_path / "limits.imx")
    write_imx_v2_container(path, {"n" * 65535: b"x"})
    assert ImxContainer(path).read_file("n" * 65535) == b"x"


def test_writer_failing_mid_write_keeps_the_old_file(tmp_path):
    # A file-size limit makes the data write fail with EFBIG after the table was written.
    target = tmp_path / "model.imx"
    target.write_bytes(b"precious")
    script = textwrap.dedent(
        f"""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        from velatrix.engine.quillon import write_imx_v2_container
        try:
            write_imx_v2_container({str(target)!r}, {{"big": bytes(100000)}})
        except OSError as e:
            print(type(e).__name__, e.errno == __import__("errno").EFBIG, e.filename)
        """
    )
    env = child_env()
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True,
                         timeout=WAIT)
    assert out.stdout.split() == ["OSError", "True", str(target)]
    assert target.read_bytes() == b"precious"
    assert os.listdir(tmp_path) == ["model.imx"]


def test_writer_replaces_like_open(tmp_path):
    real = tmp_path / "real.imx"
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "link.imx"
    link.symlink_to(real)
    write_imx_v2_container(str(link), {"a": b"new"})
    assert link.is_symlink()
    assert ImxContainer(str(real)).read_file("a") == b"new"
    assert real.stat().st_mode & 0o777 == 0o640
    if os.geteuid() == 0:
        os.chown(real, 65534, 65534)
        write_imx_v2_container(str(real), {})
        assert (real.stat().st_uid, real.stat().st_gid) == (65534, 65534)
    write_imx_v2_container(os.devnull, {"a": b"x"})  # written into, never replaced
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)
    long_name = tmp_path / ("n" * 255)
    write_imx_v2_container(str(long_name), {"a": b"x"})
    assert ImxContainer(str(long_name)).read_file("a") == b"x"
    with pytest.raises(IsADirectoryError):
        write_imx_v2_container(str(tmp_path), {})
    with pytest.raises(FileNotFoundError):
        write_imx_v2_container(str(tmp_path / "no" / "x.imx"), {})
    assert sorted(os.listdir(tmp_path)) == ["link.imx", "n" * 255, "real.imx"]
