"""Video graph: manifest section, planner sequences, script, first frame, teardown."""
import json
import shutil

import numpy as np
import pytest

from velatrix.video_graph import FrameRef, VideoGraph


def entry(frames, kind="LoopingVideo", lip=False, **extra):
    e = {"video_file": "videos/x.mp4", "type": kind, "frame_count": frames, **extra}
    if lip:
        e["lip_sync"] = {"h5_file": "x.h5"}
    return e


def graph(videos, section=None):
    manifest = {"format_version": 2, "videos": videos}
    if section is not None:
        manifest["video_graph"] = section
    g = VideoGraph()
    g._build(manifest)
    return g


def plan(g, n, **kwargs):
    return [(r.video_name, r.frame_index) for r in g.next_n_frames(num_frames=n, **kwargs)]


def indices(refs):
    return [i for _, i in refs]


STANDARD = {
    "idle": entry(4),
    "talk": entry(5, kind="Video", lip=True),
    "wave": entry(3, kind="Video"),
}
SECTION = {"idle": ["idle"], "talking": ["talk"], "actions": {"wave": "wave"}}


@pytest.fixture
def g():
    return graph(dict(STANDARD), dict(SECTION))


# --- idle loops -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "video, expected",
    [
        (entry(4), [0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 2]),                            # ping-pong
        (entry(4, single_direction=True), [0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2]),      # forwards
        (entry(4, kind="Video"), [0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2]),
        (entry(1), [0] * 11),
        (entry(2), [0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0]),
    ],
)
def test_idle_video_loops(video, expected):
    g = graph({"idle": video})
    assert indices(plan(g, 11)) == expected
    assert not g.frame_buffer


def test_idle_videos_take_turns_after_a_full_loop():
    g = graph({"a": entry(3), "b": entry(2, kind="Video")}, {"idle": ["a", "b"]})
    assert plan(g, 9) == [("a", 0), ("a", 1), ("a", 2), ("a", 1), ("b", 0), ("b", 1), ("a", 0), ("a", 1), ("a", 2)]


def test_single_frame_requests_continue_the_same_loop(g):
    refs = [g.next_n_frames()[0] for _ in range(7)]
    assert all(isinstance(r, FrameRef) for r in refs)
    assert [r.frame_index for r in refs] == [0, 1, 2, 3, 2, 1, 0]


# --- talking --------------------------------------------------------------------------

def test_talking_frames_come_from_the_requested_video_and_keep_their_place(g):
    assert g.videos_script.default_video == "talk"
    assert plan(g, 3, target_video_name="talk") == [("talk", 0), ("talk", 1), ("talk", 2)]
    assert plan(g, 2) == [("idle", 0), ("idle", 1)]  # between utterances: idle from its start
    assert indices(plan(g, 4, target_video_name="talk")) == [3, 4, 0, 1]


def test_default_roles_without_a_section():
    g = graph({"first": entry(3), "lips": entry(4, kind="Video", lip=True), "other": entry(2)})
    assert (g.idle_videos, g.talking_videos, g.actions) == (["first"], ["lips"], {})
    assert g.videos_script.default_video == "lips"
    assert graph({"only": entry(3)}).talking_videos == ["only"]
    empty = graph({})
    assert empty.videos == {} and empty.videos_script.default_video is None
    assert empty.get_first_frame(-1) is None


# --- actions --------------------------------------------------------------------------

def test_action_plays_once_then_idle_resumes_at_its_start(g):
    plan(g, 2)  # idle 0, 1
    first = plan(g, 1, actions_name="wave")
    assert first == [("wave", 0)] and g.frame_buffer
    assert plan(g, 5) == [("wave", 1), ("wave", 2), ("idle", 0), ("idle", 1), ("idle", 2)]
    assert not g.frame_buffer


def test_action_started_with_several_frames(g):
    assert plan(g, 5, actions_name="wave") == [("wave", 0), ("wave", 1), ("wave", 2), ("idle", 0), ("idle", 1)]


@pytest.mark.parametrize(
    "action_spec, kwargs, ends",
    [
        ("wave", {"on_user_speech": True}, True),
        ("wave", {"on_user_speech": True, "stop_on_user_speech_override": False}, False),
        ({"video": "wave", "stop_on_user_speech": False}, {"on_user_speech": True}, False),
        ({"video": "wave", "stop_on_user_speech": False}, {"on_user_speech": True, "stop_on_user_speech_override": True}, True),
        ("wave", {"on_agent_speech": True}, False),
        ({"video": "wave", "stop_on_agent_speech": True}, {"on_agent_speech": True}, True),
        ("wave", {"on_agent_speech": True, "stop_on_agent_speech_override": True}, True),
    ],
)
def test_speech_ends_an_action_early(action_spec, kwargs, ends):
    g = graph(dict(STANDARD), {**SECTION, "actions": {"wave": action_spec}})
    plan(g, 1, actions_name="wave")
    assert plan(g, 0, **kwargs) == []
    assert bool(g.frame_buffer) is not ends
    assert plan(g, 1) == ([("idle", 0)] if ends else [("wave", 1)])


def test_a_target_video_ends_a_running_action(g):
    plan(g, 1, actions_name="wave")
    assert plan(g, 2, target_video_name="talk") == [("talk", 0), ("talk", 1)]
    assert not g.frame_buffer
    # An action video named as the target plays once, like its action.
    assert plan(g, 4, target_video_name="wave") == [("wave", 0), ("wave", 1), ("wave", 2), ("idle", 0)]


def test_unknown_names_are_ignored(g):
    assert plan(g, 2, actions_name="dance") == [("idle", 0), ("idle", 1)]
    assert plan(g, 1, target_video_name="nope") == [("idle", 2)]
    with pytest.raises(ValueError):
        g.next_n_frames(num_frames=-1)


# --- script ---------------------------------------------------------------------------

def test_script_starts_idle_actions_on_schedule():
    section = {**SECTION, "actions": {"wave": "wave", "nod": "talk"},
               "idle_actions": {"interval_frames": 10, "actions": ["wave", "nod"]}}
    script = graph(dict(STANDARD), section).videos_script
    settings = object()
    assert script.get_video_and_actions(9, None, text="hi", is_idle=True, settings=settings) == (None, None, False)
    assert script.get_video_and_actions(10, None, text=None, is_idle=True, settings=settings) == (None, "wave", False)
    script.last_nonidle_frame = 12
    assert script.get_video_and_actions(21, None, is_idle=True)[1] is None
    assert script.get_video_and_actions(22, None, is_idle=True)[1] == "nod"
    assert script.get_video_and_actions(500, [0.1], text="x", is_idle=False, settings=settings) == (None, None, False)
    # Without a schedule the script never asks for anything.
    assert graph(dict(STANDARD), dict(SECTION)).videos_script.get_video_and_actions(10**6, None, is_idle=True) == (
        None, None, False)


@pytest.mark.parametrize(
    "section, message",
    [
        ({"idle": ["missing"]}, "idle names unknown video"),
        ({"idle": "idle"}, "idle must be a list"),
        ({"talking": [3]}, "talking must be a list"),
        ({"actions": {"wave": "missing"}}, "names unknown video"),
        ({"actions": {"wave": {"clip": "wave"}}}, "must name a video"),
        ({"actions": ["wave"]}, "actions must map"),
        ({"idle_actions": {"interval_frames": 10, "actions": ["dance"]}}, "known action names"),
        ({"actions": {"wave": "wave"}, "idle_actions": {"interval_frames": 0, "actions": ["wave"]}}, "positive integer"),
        ([], "video_graph must be an object"),
    ],
)
def test_bad_sections_are_refused(section, message):
    with pytest.raises(ValueError, match=message):
        graph(dict(STANDARD), section)


# --- videos, readers, first frame, teardown ------------------------------------------

class FakeReader:
    def __init__(self, n, h=48, w=64):
        self.n, self.h, self.w, self.closed = n, h, w, False

    def size(self):
        return self.n

    def get(self, i):
        img = np.zeros((self.h, self.w, 3), np.uint8)
        img[:] = i
        return img

    def close(self):
        self.closed = True


def test_videos_in_manifest_order_with_writable_readers():
    g = graph({"z": entry(0), "a": entry(2, lip=True), "m": entry(3)}, {"idle": ["z"]})
    assert list(g.videos) == ["z", "a", "m"]
    assert [v.lip_sync_required for v in g.videos.values()] == [False, True, False]
    assert g.videos.get("nope") is None
    # Frame count 0 in the manifest: the attached reader's count is used.
    g.videos["z"]._original_frame_reader = FakeReader(3)
    assert indices(plan(g, 6)) == [0, 1, 2, 1, 0, 1]


def test_first_frame_and_scaling():
    pytest.importorskip("velatrix.engine.image_ops")
    g = graph({"idle": entry(2)})
    g.videos["idle"]._original_frame_reader = FakeReader(2, h=48, w=64)
    assert g.get_first_frame(-1).shape == (48, 64, 3)
    assert g.get_first_frame(64).shape == (48, 64, 3)
    assert g.get_first_frame(32).shape == (24, 32, 3)
    assert g.get_first_frame(50).shape == (round(48 * (50 / 64)), 50, 3)


def test_teardown_clears_caches_and_forgets_readers(g):
    reader = FakeReader(4)
    g.videos["idle"]._original_frame_reader = reader
    plan(g, 1, actions_name="wave")
    assert g.frame_buffer and g.clips
    # What the runtime's teardown does.
    for cache in (g.clips, g.filler_clips, g.similarity_matrices, g.path_cache, g.frame_buffer):
        cache.clear()
    g.cleanup()
    g.cleanup()
    assert not g.frame_buffer and not g.clips and g.videos == {} and g.imx_container is None
    assert not reader.closed  # the runtime owns and closes it


# --- with a real container -------------------------------------------------------------

@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    quillon = pytest.importorskip("velatrix.engine.quillon")
    if not hasattr(quillon, "write_imx_v2_container") or shutil.which("ffmpeg") is None:
        pytest.skip("needs the container writer and ffmpeg")
    from fixtures.videos import make_video

    d = tmp_path_factory.mktemp("graph")
    idle = make_video(d / "idle.mp4", n_frames=4, width=64, height=48)
    talk = make_video(d / "talk.mp4", n_frames=3, width=64, height=48)
    manifest = {
        "format_version": 2,
        "videos": {
            "idle": {"video_file": "videos/idle.mp4", "type": "LoopingVideo", "frame_count": 0},
            "talk": {"video_file": "videos/talk.mp4", "type": "Video", "frame_count": 3,
                     "lip_sync": {"h5_file": "t.h5"}},
        },
        "video_graph": {"idle": ["idle"], "talking": ["talk"]},
    }
    path = d / "model.imx"
    quillon.write_imx_v2_container(str(path), {
        "manifest.json": json.dumps(manifest).encode(),
        "videos/idle.mp4": idle.read_bytes(),
        "videos/talk.mp4": talk.read_bytes(),
    })
    return str(path)


def test_load_workspace_from_a_container(model_file):
    from fixtures.videos import read_index

    g = VideoGraph.from_workspace(model_file, extract_to_local=True).load_workspace()
    assert g.imx_container is not None and g.imx_container.has_metadata
    assert list(g.videos) == ["idle", "talk"] and g.videos_script.default_video == "talk"
    # No reader attached: the graph reads the container itself (and counts idle's frames).
    assert read_index(g.get_first_frame(-1)) == 0
    assert indices(plan(g, 8)) == [0, 1, 2, 3, 2, 1, 0, 1]
    g.update_runtime_configs({"OUTPUT_WIDTH": -1})
    g.cleanup()
    assert g.imx_container is None


def test_load_workspace_refuses_what_is_not_a_model(tmp_path):
    pytest.importorskip("velatrix.engine.quillon")
    with pytest.raises(ValueError, match="not a file"):
        VideoGraph.from_workspace(str(tmp_path)).load_workspace()
    junk = tmp_path / "junk.imx"
    junk.write_bytes(b"PK\x03\x04 not a container")
    with pytest.raises(RuntimeError, match="bad magic"):
        VideoGraph.from_workspace(str(junk)).load_workspace()
