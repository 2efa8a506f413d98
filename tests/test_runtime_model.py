"""Model loading: set_model and load_data over the sample model and altered copies."""
import io
import os
import subprocess
import sys

import numpy as np
import pytest

from fixtures.children import child_env
from fixtures.threads import WAIT
from fixtures.runtime import (fake_generator, logs, model_files,  # noqa: F401
                              npz_bytes, rewrite_model)
from velatrix import runtime, video_graph
from velatrix.engine.quillon import MP4VideoReader
from velatrix.engine.tessaro import PatchReader

LOADED_LINES = [
    ("info", "Loading model data (IMX v2 fast path): 3 videos"),
    ("info", "Model data loaded successfully (IMX v2 fast path)"),
]


@pytest.fixture
def readers(monkeypatch):
    """Records every reader the runtime makes: (kind, args, kwargs, reader)."""
    made = []

    def recording(kind, cls):
        def make(*args, **kwargs):
            reader = cls(*args, **kwargs)
            made.append((kind, args, kwargs, reader))
            return reader
        return make

    monkeypatch.setattr(runtime, "MP4VideoReader", recording("mp4", MP4VideoReader), raising=False)
    monkeypatch.setattr(runtime, "PatchReader", recording("patch", PatchReader), raising=False)
    return made


@pytest.fixture
def rt(fake_generator, logs):  # noqa: F811
    """A runtime without a model; logs.lines starts empty."""
    v = runtime.Velatrix()
    logs.lines.clear()
    yield v
    v.video_graph = None  # spare teardown the graph of a test that replaced it


def is_closed(reader):
    try:
        reader.get(0)
    except RuntimeError as e:
        return "closed" in str(e)
    return False


def test_loads_every_video_with_its_readers(rt, readers, logs, sample_model):  # noqa: F811
    path = str(sample_model.path)
    rt._num_threads = 3
    rt.settings.DECODER_THREADS = 2
    assert rt.set_model(path) is rt
    assert rt._model_path == path and rt._video_loaded is True
    assert isinstance(rt.video_graph, video_graph.VideoGraph)
    assert logs.lines == LOADED_LINES

    gen = rt.generator
    assert [c[0] for c in gen.calls] == ["set_output_size", "set_audio_feature"] + ["add_video"] * 3
    assert gen.output_width == rt.settings.OUTPUT_WIDTH
    expected_centres = np.load(io.BytesIO(model_files(path)["audio/feature_centers.npy"]))
    assert gen.centres.dtype == expected_centres.dtype and np.array_equal(gen.centres, expected_centres)
    assert list(gen.videos) == ["idle", "talk", "nod"]

    container = rt.video_graph.imx_container
    manifest = container.metadata["videos"]
    assert {args for kind, args, _, _ in readers if kind == "mp4"} == {(path,)}
    mp4_readers = [(kwargs, reader) for kind, _, kwargs, reader in readers if kind == "mp4"]
    patch_readers = [(args, kwargs, reader) for kind, args, kwargs, reader in readers if kind == "patch"]
    assert len(mp4_readers) == 3 and len(patch_readers) == 2
    for (kwargs, reader), name in zip(mp4_readers, ["idle", "talk", "nod"]):
        offset, size = container.get_entry(manifest[name]["video_file"])
        assert kwargs == {"base_offset": offset, "file_size": size, "frame_count": 24 if name != "nod" else 12,
                          "cache_frames": name == "idle", "decoder_threads": 2}
        store = gen.videos[name]
        assert store._original_frame_reader is reader
        assert rt.video_graph.videos[name]._original_frame_reader is reader
        assert store.kwargs["thread_count"] == 3
        assert store.kwargs["video_path"] == "" and store.kwargs["avatar_data_path"] == ""
        assert store.kwargs["compression_type"] == rt.settings.COMPRESS_METHOD
        assert store.kwargs["loading_mode"] == rt.settings.LOADING_MODE
    for (args, kwargs, reader), name in zip(patch_readers, ["idle", "talk"]):
        lip = manifest[name]["lip_sync"]
        assert args == (path, path)
        bases, patches = container.get_entry(lip["bases_file"]), container.get_entry(lip["patches_file"])
        assert kwargs == {"meta": lip, "decode_fn": "webp", "bases_offset": bases[0], "bases_size": bases[1],
                          "patches_offset": patches[0], "patches_size": patches[1], "preload": False}
        assert kwargs["meta"] is lip
        store = gen.videos[name]
        assert store._avatar_reader is reader
        face_data = store.kwargs["framiq_path"]
        assert type(face_data) is io.BytesIO and face_data.getvalue() == container.read_file(lip["h5_file"])
    assert gen.videos["nod"].kwargs["framiq_path"] == "" and gen.videos["nod"]._avatar_reader is None


def test_modes_are_read_from_the_settings_at_each_use(rt, readers, logs, sample_model):  # noqa: F811
    rt.settings.LOADING_MODE = "ON_DEMAND"
    rt.settings.COMPRESS_METHOD = "LZ4"
    rt.settings.PRELOAD_TO_MEMORY = True
    rt.settings.OUTPUT_WIDTH = 64
    rt.set_model(str(sample_model.path))
    gen = rt.generator
    assert gen.output_width == 64
    assert {s.kwargs["loading_mode"] for s in gen.videos.values()} == {"ON_DEMAND"}
    assert {s.kwargs["compression_type"] for s in gen.videos.values()} == {"LZ4"}
    assert [kw["preload"] for kind, _, kw, _ in readers if kind == "patch"] == [True, True]
    assert logs.at("info")[0] == "Loading model data (IMX v2 fast path): 3 videos, PRELOAD_TO_MEMORY enabled"


def test_same_model_is_skipped_while_loaded(rt, logs, sample_model):  # noqa: F811
    path = str(sample_model.path)
    rt.set_model(path)
    graph = rt.video_graph
    calls = list(rt.generator.calls)
    logs.lines.clear()
    assert rt.set_model(path) is None
    assert logs.lines == [("debug", "Model path is the same as the current model path, skipping")]
    assert rt.video_graph is graph and rt.generator.calls == calls
    rt.load_data()  # already loaded: nothing happens
    assert rt.generator.calls == calls


def test_same_model_loads_again_after_cleanup(rt, readers, logs, sample_model):  # noqa: F811
    path = str(sample_model.path)
    rt.set_model(path)
    first = [reader for kind, _, _, reader in readers]
    rt.cleanup()
    assert rt.video_graph is None and rt.generator.videos == {}
    assert all(is_closed(reader) for reader in first)
    logs.lines.clear()
    assert rt.set_model(path) is rt
    assert rt.video_graph is not None and list(rt.generator.videos) == ["idle", "talk", "nod"]
    assert logs.lines == LOADED_LINES


def test_another_model_releases_the_previous_videos(rt, readers, tmp_path, sample_model):  # noqa: F811
    def rename(manifest, files):
        manifest["videos"] = {"other_" + k: v for k, v in manifest["videos"].items()}
        manifest["video_graph"] = {}

    other = rewrite_model(sample_model.path, tmp_path / "other.imx", rename)
    rt.set_model(str(sample_model.path))
    first = [reader for kind, _, _, reader in readers]
    rt.set_model(other)
    assert all(is_closed(reader) for reader in first)
    assert list(rt.generator.videos) == ["other_idle", "other_talk", "other_nod"]
    assert not any(is_closed(reader) for kind, _, _, reader in readers[len(first):])


def test_a_failed_switch_leaves_the_serving_model_and_a_retry_loads(rt, logs, readers, tmp_path, sample_model):  # noqa: F811
    rt.set_model(str(sample_model.path))
    graph, videos = rt.video_graph, dict(rt.generator.videos)
    serving = [reader for _, _, _, reader in readers]
    target = tmp_path / "later.imx"
    target.write_bytes(b"not a model at all")
    with pytest.raises(RuntimeError, match="Not an IMX file"):
        rt.set_model(str(target))
    assert logs.at("error")[0].startswith("Failed to create VideoGraph or load workspace: ")
    assert rt._model_path == str(target)
    assert rt._video_loaded is True and rt.video_graph is graph and rt.generator.videos == videos
    assert not any(is_closed(reader) for reader in serving)
    # The model that still serves is not built again; the path is recorded as asked.
    logs.lines.clear()
    assert rt.set_model(str(sample_model.path)) is None and rt._model_path == str(sample_model.path)
    assert logs.lines == [("debug", "Model path is the same as the current model path, skipping")]
    assert rt.video_graph is graph and rt.generator.videos == videos
    rewrite_model(sample_model.path, target)
    assert rt.set_model(str(target)) is rt and rt.video_graph is not graph
    assert all(is_closed(reader) for reader in serving)
    # The first model, which no longer serves, is not skipped either.
    assert rt.set_model(str(sample_model.path)) is rt


@pytest.mark.parametrize("edit, error", [
    (lambda m, f: m["videos"]["talk"]["lip_sync"].pop("h5_file"), KeyError),
    (lambda m, f: f.pop("videos/nod.mp4"), KeyError),
])
def test_a_load_that_fails_late_registers_nothing_and_closes_what_it_made(rt, logs, readers, tmp_path,  # noqa: F811
                                                                          sample_model, edit, error):
    broken = rewrite_model(sample_model.path, tmp_path / "m.imx", edit)
    with pytest.raises(error):
        rt.set_model(broken)
    assert logs.at("error")[0].startswith("load_data() failed: ")
    assert rt._video_loaded is False and rt.video_graph is None and rt.generator.videos == {}
    # Readers registered before the failure are closed; the failing video's own reader
    # (attached to the discarded graph only) goes with that graph.
    made = [reader for _, _, _, reader in readers]
    assert all(is_closed(reader) for reader in made[:-1])
    rewrite_model(sample_model.path, broken)
    assert rt.set_model(broken) is rt and list(rt.generator.videos) == ["idle", "talk", "nod"]


@pytest.mark.parametrize("path, error, message", [
    ("", ValueError, "^Model path cannot be empty$"),
    ("/no/such/model.imx", FileNotFoundError, "^Model path /no/such/model.imx does not exist$"),
    (None, TypeError, "'model_path' must be str, not NoneType"),
    (b"/tmp", TypeError, "must be str, not bytes"),
    (42, TypeError, "must be str, not int"),
])
def test_refused_paths_change_nothing(rt, logs, path, error, message):  # noqa: F811
    with pytest.raises(error, match=message):
        rt.set_model(path)
    assert logs.lines == ([("error", "No model path provided to set_model()")] if path == "" else [])
    assert rt._model_path is None and rt.video_graph is None and rt._video_loaded is False


def test_path_object_and_text_subclass_are_refused(rt, sample_model):
    class Text(str):
        pass

    for path in (sample_model.path, Text(sample_model.path)):
        with pytest.raises(TypeError, match="model_path"):
            rt.set_model(path)
    assert rt._model_path is None


def test_a_path_with_a_nul_is_refused_whole(rt, tmp_path, sample_model):
    # The part before the NUL names an existing model: it must not be loaded.
    path = str(sample_model.path) + "\0.backup"
    with pytest.raises(FileNotFoundError, match="does not exist"):
        rt.set_model(path)
    assert rt._model_path is None and rt.video_graph is None


def test_a_directory_passes_the_existence_test(rt, logs, tmp_path):  # noqa: F811
    with pytest.raises(ValueError, match="not a file"):
        rt.set_model(str(tmp_path))
    assert logs.at("error")[0].startswith("Failed to create VideoGraph or load workspace: ")
    assert rt._model_path == str(tmp_path)


class GraphWithoutContainer:
    videos = {}
    imx_container = None

    @classmethod
    def from_workspace(cls, path, extract_to_local=False):
        return cls()

    def load_workspace(self):
        return self

    def update_runtime_configs(self, settings):
        self.settings = settings


def test_a_graph_without_a_container(rt, logs, monkeypatch, tmp_path):  # noqa: F811
    monkeypatch.setattr(runtime, "VideoGraph", GraphWithoutContainer)
    with pytest.raises(RuntimeError, match="^Unexpected state: model loaded without an IMX v2 container. "
                                           "This should not happen \u2014 legacy TAR models are auto-converted.$"):
        rt.set_model(str(tmp_path))
    assert logs.at("error") == ["load_data() failed: " + "Unexpected state: model loaded without an IMX v2 "
                                "container. This should not happen \u2014 legacy TAR models are auto-converted."]
    assert rt.video_graph is None and rt._video_loaded is False


@pytest.mark.parametrize("step, prefix", [
    ("graph", "Failed to create VideoGraph or load workspace: "),
    ("configs", "Failed to update runtime configs: "),
    ("output", "Failed to set output size: "),
])
def test_guarded_steps_log_and_raise_the_same_error(rt, logs, monkeypatch, sample_model, step, prefix):  # noqa: F811
    error = LookupError("step failed")

    class Graph(video_graph.VideoGraph):
        def load_workspace(self):
            if step == "graph":
                raise error
            return super().load_workspace()

        def update_runtime_configs(self, settings):
            if step == "configs":
                raise error

    def fail(width):
        raise error

    monkeypatch.setattr(runtime, "VideoGraph", Graph)
    if step == "output":
        monkeypatch.setattr(rt.generator, "set_output_size", fail)
    with pytest.raises(LookupError) as raised:
        rt.set_model(str(sample_model.path))
    assert raised.value is error
    assert logs.at("error") == [prefix + "step failed"]
    assert rt.video_graph is None and rt._video_loaded is False


def test_load_data_without_a_graph(rt, logs):  # noqa: F811
    with pytest.raises(ValueError, match=r"^Video graph is not set. Call set_model\(\) first.$"):
        rt.load_data()
    assert logs.lines == [("error", "Video graph is None. Model may not be set properly.")]


def set_versions(**keys):
    def edit(manifest, files):
        manifest.pop("format_version", None)
        manifest.update(keys)
    return edit


@pytest.mark.parametrize("keys, error", [
    ({"format_version": 2}, None),
    ({"format_version": 2.0}, None),
    ({"format_version": 3}, None),
    ({"version": 2}, None),
    ({"format_version": 2, "version": 1}, None),
    ({"format_version": 1, "version": 3}, RuntimeError),
    ({}, RuntimeError),
    ({"format_version": 1}, RuntimeError),
    ({"format_version": 1.5}, RuntimeError),
    ({"format_version": "2"}, TypeError),
    ({"format_version": None}, TypeError),
])
def test_format_versions(rt, logs, tmp_path, sample_model, keys, error):  # noqa: F811
    path = rewrite_model(sample_model.path, tmp_path / "m.imx", set_versions(**keys))
    if error is None:
        rt.set_model(path)
        assert rt._video_loaded is True
        return
    with pytest.raises(error) as raised:
        rt.set_model(path)
    assert rt._video_loaded is False and rt.generator.videos == {}
    if error is RuntimeError:
        text = str(raised.value)
        lines = text.split("\n")
        assert lines[0] == "This model uses an outdated container format (v1). Please upgrade:"
        assert len(lines) == 3 and all(line.startswith("  ") for line in lines[1:])
        assert lines[2].endswith(" " + path)
        assert logs.at("error") == ["load_data() failed: " + text]


def move_centres(name, content):
    def edit(manifest, files):
        centres = np.load(io.BytesIO(files.pop("audio/feature_centers.npy")))
        files[name] = content(centres)
        manifest["audio"]["feature_centers_file"] = name
    return edit


def npy_bytes(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


@pytest.mark.parametrize("name, content", [
    ("audio/centres.npz", npz_bytes),
    ("audio/centres.NPZ", npy_bytes),  # the suffix test is case-sensitive
    ("audio/centres.bin", lambda c: npy_bytes(c.astype(np.float64))),
])
def test_centres_file_kinds(rt, tmp_path, sample_model, name, content):
    expected = np.load(io.BytesIO(model_files(sample_model.path)["audio/feature_centers.npy"]))
    rt.set_model(rewrite_model(sample_model.path, tmp_path / "m.imx", move_centres(name, content)))
    centres = rt.generator.centres
    assert np.array_equal(centres, expected)
    assert centres.dtype == (np.float64 if name.endswith(".bin") else expected.dtype)


def named_npz_bytes(**arrays):
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


@pytest.mark.parametrize("name, content, error", [
    ("audio/centres.npz", lambda c: npy_bytes(c), IndexError),  # no archive: no "arr_0"
    ("audio/centres.npz", lambda c: named_npz_bytes(centres=c), KeyError),
    ("audio/centres.npy", lambda c: npy_bytes(np.array([{"pickled": 1}], dtype=object)), ValueError),
    ("audio/centres.npz", lambda c: npz_bytes(np.array([{"pickled": 1}], dtype=object)), ValueError),
])
def test_centres_that_do_not_hold_one_plain_array_are_refused(rt, logs, tmp_path, sample_model,  # noqa: F811
                                                               name, content, error):
    with pytest.raises(error):
        rt.set_model(rewrite_model(sample_model.path, tmp_path / "m.imx", move_centres(name, content)))
    assert rt.generator.centres is None
    assert logs.at("error")[0].startswith("load_data() failed: ")


@pytest.mark.parametrize("video_type, single_direction, cached", [
    ("LoopingVideo", None, True),
    ("LoopingVideo", False, True),
    ("LoopingVideo", True, False),
    ("LoopingVideo", 0, True),
    ("ActionVideo", None, False),
    ("loopingvideo", None, False),
    (None, None, False),
])
def test_frame_cache_only_for_two_way_looping_videos(rt, readers, tmp_path, sample_model,
                                                     video_type, single_direction, cached):
    def edit(manifest, files):
        entry = manifest["videos"]["nod"]
        entry.pop("type")
        if video_type is not None:
            entry["type"] = video_type
        if single_direction is not None:
            entry["single_direction"] = single_direction

    rt.set_model(rewrite_model(sample_model.path, tmp_path / "m.imx", edit))
    [nod] = [kw for kind, _, kw, _ in readers if kind == "mp4" and kw["frame_count"] == 12]
    assert nod["cache_frames"] is cached


@pytest.mark.parametrize("lip_sync", ["null", "absent", "empty"])
def test_videos_without_lip_sync_data(rt, readers, tmp_path, sample_model, lip_sync):
    def edit(manifest, files):
        entry = manifest["videos"]["talk"]
        if lip_sync == "absent":
            entry.pop("lip_sync")
        else:
            entry["lip_sync"] = None if lip_sync == "null" else {}

    rt.set_model(rewrite_model(sample_model.path, tmp_path / "m.imx", edit))
    store = rt.generator.videos["talk"]
    assert store.kwargs["framiq_path"] == "" and store.kwargs["avatar_reader"] is None
    assert [kind for kind, *_ in readers].count("patch") == 1


def test_frame_count_defaults_to_zero(rt, readers, tmp_path, sample_model):
    rt.set_model(rewrite_model(sample_model.path, tmp_path / "m.imx",
                               lambda m, f: m["videos"]["nod"].pop("frame_count")))
    assert [kw["frame_count"] for kind, _, kw, _ in readers if kind == "mp4"] == [24, 24, 0]


class GraphWithGhost(video_graph.VideoGraph):
    """A graph that lists one video more than the manifest."""

    def load_workspace(self):
        graph = super().load_workspace()
        ghost = video_graph.GraphVideo("ghost", {"video_file": "videos/ghost.mp4"})
        graph.videos = {"ghost": ghost, **graph.videos}
        return graph


def test_a_video_missing_from_the_manifest_is_skipped(rt, readers, logs, monkeypatch, sample_model):  # noqa: F811
    monkeypatch.setattr(runtime, "VideoGraph", GraphWithGhost)
    rt.set_model(str(sample_model.path))
    assert logs.lines == [
        ("info", "Loading model data (IMX v2 fast path): 4 videos"),
        ("warning", "Skipping video 'ghost' - not in manifest.json"),
        LOADED_LINES[1],
    ]
    assert rt._video_loaded is True and list(rt.generator.videos) == ["idle", "talk", "nod"]
    assert rt.video_graph.videos["ghost"]._original_frame_reader is None
    assert len([r for r in readers if r[0] == "mp4"]) == 3


def test_a_graph_without_videos_still_installs_the_centres(rt, logs, tmp_path, sample_model):  # noqa: F811
    def edit(manifest, files):
        del manifest["videos"], manifest["video_graph"]

    rt.set_model(rewrite_model(sample_model.path, tmp_path / "m.imx", edit))
    assert rt.generator.centres is not None and rt.generator.videos == {}
    assert logs.lines == [("info", "Loading model data (IMX v2 fast path): 0 videos"), LOADED_LINES[1]]
    assert rt._video_loaded is True


@pytest.mark.parametrize("edit, error", [
    (lambda m, f: m.pop("audio"), "'audio'"),
    (lambda m, f: m["videos"]["idle"].pop("video_file"), "'video_file'"),
    (lambda m, f: m["videos"]["idle"]["lip_sync"].pop("bases_file"), "'bases_file'"),
    (lambda m, f: f.pop("lipsync/idle/patches.vxblob"),
     "\"File not found in IMX container: 'lipsync/idle/patches.vxblob'\""),
])
def test_missing_keys_and_entries(rt, logs, tmp_path, sample_model, edit, error):  # noqa: F811
    with pytest.raises(KeyError) as raised:
        rt.set_model(rewrite_model(sample_model.path, tmp_path / "m.imx", edit))
    assert str(raised.value) == error
    assert logs.at("error") == ["load_data() failed: " + error]
    assert rt._video_loaded is False


@pytest.mark.parametrize("declared", [2 ** 62, 25])
def test_a_frame_count_past_what_the_video_holds_is_refused(rt, logs, readers, tmp_path, sample_model,  # noqa: F811
                                                            declared):
    def edit(manifest, files):
        manifest["videos"]["talk"]["frame_count"] = declared

    message = f"Video 'talk' declares {declared} frames in manifest.json, but its video holds 24"
    with pytest.raises(ValueError, match=f"^{message}$"):
        rt.set_model(rewrite_model(sample_model.path, tmp_path / "m.imx", edit))
    assert logs.at("error") == ["load_data() failed: " + message]
    assert rt._video_loaded is False
    [talk] = [reader for kind, _, kw, reader in readers if kind == "mp4" and kw["frame_count"] == declared]
    assert is_closed(talk)


def test_a_frame_count_the_video_holds_is_taken(rt, readers, tmp_path, sample_model):
    """Fewer frames than the video holds play only those; the check never decodes."""
    rt.set_model(rewrite_model(sample_model.path, tmp_path / "m.imx",
                               lambda m, f: m["videos"]["talk"].update(frame_count=10)))
    talk = rt.video_graph.videos["talk"]._original_frame_reader
    assert (talk.size(), talk._listed_frames) == (10, 24) and rt._video_loaded is True


def test_importing_the_runtime_binds_no_reader():
    code = ("import sys, velatrix.runtime as r; "
            "print('velatrix.engine.tessaro' in sys.modules, hasattr(r, 'MP4VideoReader'), "
            "hasattr(r, 'PatchReader'))")
    env = child_env()
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True,
                         timeout=WAIT)
    assert out.stdout.split() == ["False", "False", "False"]


# -- with the real generator -----------------------------------------------------------

@pytest.mark.parametrize("mode", ["SYNC", "ASYNC", "ON_DEMAND"])
def test_loaded_model_serves_lip_frames_in_each_loading_mode(mode, sample_model, monkeypatch):
    monkeypatch.setenv("LOADING_MODE", mode)
    v = runtime.Velatrix(model_path=str(sample_model.path))
    table = v.generator._generator._framiq
    assert list(table) == ["idle", "talk", "nod"]
    assert table["talk"].has_lip_sync and not table["nod"].has_lip_sync
    frame = table["talk"].get_blended_frame(3, 1, sample_model.num_clusters)
    assert frame.shape == (sample_model.height, sample_model.width, 3)
    held = [table["talk"]._original_frame_reader, table["talk"]._avatar_reader]
    v.cleanup()
    assert table == {} and all(is_closed(reader) for reader in held)


def test_cleanup_releases_all_a_store_owns(sample_model, monkeypatch):
    # Each store's temporary folder goes with the model, not when the store happens to
    # be collected.
    monkeypatch.setenv("COMPRESS_METHOD", "TEMP_FILE")
    v = runtime.Velatrix(model_path=str(sample_model.path))
    stores = list(v.generator._generator._framiq.values())
    folders = [store._temp_dir for store in stores]
    assert folders and all(os.path.isdir(folder) for folder in folders)
    v.cleanup()
    assert not any(os.path.exists(folder) for folder in folders)
    assert all(is_closed(store._original_frame_reader) for store in stores)


def test_create_loads_the_model_once(sample_model, logs):  # noqa: F811
    v = runtime.Velatrix.create(model_path=str(sample_model.path), input_buffer_size=4)
    assert v._video_loaded is True and v.video_graph is not None
    assert v._num_threads == 0 and v._batch_workers == 1 and v._input_buffer._queue.maxsize == 4
    assert logs.at("info").count("Model data loaded successfully (IMX v2 fast path)") == 1
    assert logs.lines[-1] == ("debug", "Model path is the same as the current model path, skipping")
    assert logs.at("warning") == [] and logs.at("error") == []


def test_a_switch_keeps_what_a_host_sets_on_the_generator_meanwhile(sample_model, tmp_path, monkeypatch):
    v = runtime.Velatrix(model_path=str(sample_model.path))
    generator, serving = v.generator, v.generator._generator
    generator.host_note = "before the switch"

    def reader_made_meanwhile(*args, **kwargs):
        generator.host_note, generator.set_meanwhile = "set while the next model is built", 1
        return MP4VideoReader(*args, **kwargs)

    monkeypatch.setattr(runtime, "MP4VideoReader", reader_made_meanwhile, raising=False)
    try:
        assert v.set_model(rewrite_model(sample_model.path, tmp_path / "next.imx")) is v
        assert v.generator is generator and generator._generator is not serving
        assert (generator.host_note, generator.set_meanwhile) == ("set while the next model is built", 1)
        assert serving._framiq == {} and list(generator._generator._framiq) == ["idle", "talk", "nod"]
    finally:
        v.cleanup()
