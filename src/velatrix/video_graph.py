"""Video graph: which recorded frame of which video plays next.

The graph opens a model's ``.imx`` container, lists its videos in manifest order
and plans frames:

- idle: the idle videos loop, one after the other. A video of type
  "LoopingVideo" plays forwards then backwards (0, 1, ..., n-1, n-2, ..., 1, 0, ...)
  unless its manifest entry sets ``single_direction``; any other video plays
  forwards and wraps. Idle play moves to the next idle video each time the
  current one has come back to its first frame.
- talking: a request naming a talking video gets the next frame of that video,
  which loops the same way and keeps its place between utterances.
- actions: a requested action plays its video once, forwards, then idle play
  resumes at the first frame of the current idle video. A request that names a
  target video ends a running action. ``next_n_frames(num_frames=0,
  on_user_speech=True)`` (sent by the runtime after every end of speech) ends a
  running action early, unless the action (or the call's override) says
  otherwise; agent speech ends it only when the action asks for that.

Manifest section ``video_graph`` (written by the sample-model builder); every key
is optional::

    "video_graph": {
        "idle":    ["idle_a", "idle_b"],  # idle videos, in play order
        "talking": ["talk"],              # talking videos; the first is the default
        "actions": {                      # action name -> the video that plays it
            "wave": "wave_clip",
            "nod":  {"video": "nod_clip",
                     "stop_on_user_speech": true,     # default true
                     "stop_on_agent_speech": false}   # default false
        },
        "idle_actions": {                 # the script's idle schedule
            "interval_frames": 250,       # idle frames between two actions
            "actions": ["wave", "nod"]    # played in turn
        }
    }

Without ``idle`` the first video of ``videos`` is the idle video; without
``talking`` the first video with lip-sync data is the talking video (else the
first idle video). A name that is not a video of the manifest, or a section of
the wrong shape, makes ``load_workspace`` raise ``ValueError``.

``extract_to_local`` is accepted and ignored: every entry is read in place from
the container file.
"""
from __future__ import annotations

import collections
import os
from typing import Any, Deque, Dict, List, NamedTuple, Optional, Tuple

from loguru import logger


class FrameRef(NamedTuple):
    """One planned frame: the video's name and the frame's index in that video."""

    video_name: str
    frame_index: int


IDLE, TALKING, ACTION = "idle", "talking", "action"


class GraphVideo:
    """One video of the graph, as its manifest entry describes it.

    ``_original_frame_reader`` is the reader of its recorded frames when the
    runtime has attached one (the runtime owns and closes it).
    """

    def __init__(self, name: str, entry: Dict[str, Any]) -> None:
        self.name = name
        self.video_file = entry.get("video_file")
        self.type = entry.get("type")
        self.single_direction = bool(entry.get("single_direction", False))
        self.frame_count = int(entry.get("frame_count", 0) or 0)
        self.lip_sync_required = bool(entry.get("lip_sync"))
        self.role = IDLE
        self._original_frame_reader = None

    @property
    def ping_pong(self) -> bool:
        return self.type == "LoopingVideo" and not self.single_direction

    def __repr__(self) -> str:
        return f"GraphVideo({self.name!r}, role={self.role!r}, frames={self.frame_count})"


class _Action:
    __slots__ = ("name", "video", "stop_on_user_speech", "stop_on_agent_speech")

    def __init__(self, name: str, video: str, stop_on_user_speech: bool, stop_on_agent_speech: bool) -> None:
        self.name = name
        self.video = video
        self.stop_on_user_speech = stop_on_user_speech
        self.stop_on_agent_speech = stop_on_agent_speech


class VideoScript:
    """Decides what an idle or unspecified message plays.

    ``default_video`` is the default talking video. While idle, every
    ``interval_frames`` frames after the last non-idle frame it starts the next
    action of its idle schedule; otherwise it asks for nothing.
    """

    def __init__(self, default_video: Optional[str], idle_actions: List[str], interval_frames: int) -> None:
        self.default_video = default_video
        self.last_nonidle_frame = 0
        self._idle_actions = idle_actions
        self._interval = interval_frames
        self._next_action = 0

    def get_video_and_actions(
        self, curr_frame_index: int, emotion_preds: Any = None, text: Optional[str] = None,
        is_idle: bool = False, settings: Any = None,
    ) -> Tuple[Optional[str], Optional[str], bool]:
        """(target video, action, reset flag) for the message at ``curr_frame_index``."""
        if is_idle and self._idle_actions and curr_frame_index - self.last_nonidle_frame >= self._interval:
            action = self._idle_actions[self._next_action % len(self._idle_actions)]
            self._next_action += 1
            return None, action, False
        return None, None, False


def _name_list(section: Dict[str, Any], key: str, videos: Dict[str, GraphVideo]) -> Optional[List[str]]:
    if key not in section:
        return None
    names = section[key]
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        raise ValueError(f"manifest video_graph.{key} must be a list of video names")
    for n in names:
        if n not in videos:
            raise ValueError(f"manifest video_graph.{key} names unknown video {n!r}")
    return names


def _actions(section: Dict[str, Any], videos: Dict[str, GraphVideo]) -> Dict[str, _Action]:
    raw = section.get("actions", {})
    if not isinstance(raw, dict):
        raise ValueError("manifest video_graph.actions must map action names to videos")
    actions = {}
    for name, spec in raw.items():
        if isinstance(spec, str):
            spec = {"video": spec}
        if not isinstance(spec, dict) or not isinstance(spec.get("video"), str):
            raise ValueError(f"manifest video_graph.actions.{name} must name a video")
        if spec["video"] not in videos:
            raise ValueError(f"manifest video_graph.actions.{name} names unknown video {spec['video']!r}")
        actions[name] = _Action(
            name, spec["video"],
            bool(spec.get("stop_on_user_speech", True)),
            bool(spec.get("stop_on_agent_speech", False)),
        )
    return actions


def _script(section: Dict[str, Any], actions: Dict[str, _Action], default_video: Optional[str]) -> VideoScript:
    raw = section.get("idle_actions", {})
    if not isinstance(raw, dict):
        raise ValueError("manifest video_graph.idle_actions must be an object")
    names = raw.get("actions", [])
    if not isinstance(names, list) or any(n not in actions for n in names):
        raise ValueError("manifest video_graph.idle_actions.actions must list known action names")
    interval = raw.get("interval_frames", 0)
    if isinstance(interval, bool) or not isinstance(interval, int) or interval < 0 or (names and interval == 0):
        raise ValueError("manifest video_graph.idle_actions.interval_frames must be a positive integer")
    return VideoScript(default_video, list(names), interval)


class VideoGraph:
    """Plans frames for one model; see the module's description."""

    def __init__(self, model_path: Optional[str] = None, *, extract_to_local: bool = False) -> None:
        self.model_path = None if model_path is None else os.fspath(model_path)
        self.extract_to_local = bool(extract_to_local)  # accepted, not used: nothing is extracted
        self.imx_container = None
        self.settings = None
        self.videos: Dict[str, GraphVideo] = {}
        self.idle_videos: List[str] = []
        self.talking_videos: List[str] = []
        self.actions: Dict[str, _Action] = {}
        self.videos_script = VideoScript(None, [], 0)
        # Planner caches, emptied by the runtime's teardown. `clips` holds each
        # video's frame count once known; this planner makes no transitions between
        # arbitrary frames, so the filler clips, similarity matrices and path cache
        # of a transition planner stay empty.
        self.clips: Dict[str, int] = {}
        self.filler_clips: Dict[str, Any] = {}
        self.similarity_matrices: Dict[str, Any] = {}
        self.path_cache: Dict[Any, Any] = {}
        self.frame_buffer: Deque[FrameRef] = collections.deque()
        self._action: Optional[_Action] = None
        self._idle_video = 0
        self._idle_step = 0
        self._talk_step: Dict[str, int] = {}
        self._last_role: Optional[str] = None

    # -- loading -------------------------------------------------------------------

    @classmethod
    def from_workspace(cls, model_path: str, extract_to_local: bool = False) -> "VideoGraph":
        """A graph for the model file at ``model_path``; ``load_workspace`` opens it."""
        return cls(model_path, extract_to_local=extract_to_local)

    def load_workspace(self) -> "VideoGraph":
        """Open the model's container and build the graph from its manifest."""
        if self.model_path is None:
            raise ValueError("VideoGraph has no model path")
        if not os.path.isfile(self.model_path):
            raise ValueError(f"Model path is not a file: {self.model_path!r}")
        from velatrix.engine.quillon import ImxContainer

        container = ImxContainer(self.model_path)
        manifest = container.metadata
        if not isinstance(manifest, dict):
            raise ValueError(f"Model {self.model_path!r} has no manifest object")
        self._build(manifest)
        self.imx_container = container
        return self

    def _build(self, manifest: Dict[str, Any]) -> None:
        entries = manifest.get("videos", {})
        if not isinstance(entries, dict) or not all(isinstance(e, dict) for e in entries.values()):
            raise ValueError("manifest videos must map video names to objects")
        videos = {name: GraphVideo(name, entry) for name, entry in entries.items()}
        section = manifest.get("video_graph", {})
        if not isinstance(section, dict):
            raise ValueError("manifest video_graph must be an object")
        first = next(iter(videos), None)
        idle = _name_list(section, "idle", videos)
        if idle is None:
            idle = [] if first is None else [first]
        talking = _name_list(section, "talking", videos)
        if talking is None:
            lip = next((n for n, v in videos.items() if v.lip_sync_required), None)
            talking = [lip] if lip is not None else idle[:1]
        actions = _actions(section, videos)
        for a in actions.values():
            videos[a.video].role = ACTION
        for name in talking:
            videos[name].role = TALKING
        for name in idle:
            videos[name].role = IDLE
        self.videos = videos
        self.idle_videos = idle
        self.talking_videos = talking
        self.actions = actions
        self.videos_script = _script(section, actions, talking[0] if talking else None)

    def update_runtime_configs(self, settings: Any) -> None:
        """Keep the runtime's settings (the graph reads none of them today)."""
        self.settings = settings

    # -- frame counts ----------------------------------------------------------------

    def _open_reader(self, video: GraphVideo):
        from velatrix.engine.quillon import MP4VideoReader

        if self.imx_container is None:
            raise RuntimeError(f"Video {video.name!r} has no frame reader and the graph no container")
        offset, size = self.imx_container.get_entry(video.video_file)
        return MP4VideoReader(
            self.imx_container.path, base_offset=offset, file_size=size, frame_count=max(0, video.frame_count)
        )

    def num_frames(self, name: str) -> int:
        """Frame count of a video: its manifest's count, else its reader's."""
        count = self.clips.get(name)
        if count is None:
            video = self.videos[name]
            count = video.frame_count
            if count <= 0:
                reader = video._original_frame_reader
                if reader is not None:
                    count = reader.size()
                else:
                    reader = self._open_reader(video)
                    try:
                        count = reader.size()
                    finally:
                        reader.close()
            count = max(1, int(count))
            self.clips[name] = count
        return count

    # -- planning -------------------------------------------------------------------

    def _loop_frame(self, name: str, step: int) -> int:
        n = self.num_frames(name)
        if n == 1:
            return 0
        if self.videos[name].ping_pong:
            period = 2 * n - 2
            s = step % period
            return s if s < n else period - s
        return step % n

    def _loop_period(self, name: str) -> int:
        n = self.num_frames(name)
        return max(1, 2 * n - 2) if self.videos[name].ping_pong else n

    def _idle_frame(self) -> FrameRef:
        if not self.idle_videos:
            raise RuntimeError("Video graph has no videos to play")
        if self._last_role != IDLE:
            self._idle_step = 0  # back from speech or an action: start at the neutral frame
        name = self.idle_videos[self._idle_video % len(self.idle_videos)]
        ref = FrameRef(name, self._loop_frame(name, self._idle_step))
        self._idle_step += 1
        if self._idle_step >= self._loop_period(name):
            self._idle_step = 0
            self._idle_video = (self._idle_video + 1) % len(self.idle_videos)
        self._last_role = IDLE
        return ref

    def _talking_frame(self, name: str) -> FrameRef:
        step = self._talk_step.get(name, 0)
        self._talk_step[name] = step + 1
        self._last_role = TALKING
        return FrameRef(name, self._loop_frame(name, step))

    def _start_action(self, action: _Action) -> None:
        self.frame_buffer.clear()
        self.frame_buffer.extend(FrameRef(action.video, i) for i in range(self.num_frames(action.video)))
        self._action = action

    def _end_action(self) -> None:
        self.frame_buffer.clear()
        self._action = None

    def _stop_on_speech(self, user: bool, agent: bool, user_override: Optional[bool], agent_override: Optional[bool]) -> None:
        action = self._action
        if action is None or not self.frame_buffer:
            return
        stop_user = action.stop_on_user_speech if user_override is None else bool(user_override)
        stop_agent = action.stop_on_agent_speech if agent_override is None else bool(agent_override)
        if (user and stop_user) or (agent and stop_agent):
            self._end_action()

    def _apply_request(self, target: Optional[str], action_name: Optional[str]) -> Optional[str]:
        """Start what the request names; return the talking video to play, if any."""
        if action_name:
            action = self.actions.get(action_name)
            if action is not None:
                self._start_action(action)
                return None
            logger.warning("Unknown action '" + str(action_name) + "' ignored")
        if not target:
            return None
        video = self.videos.get(target)
        if video is None:
            logger.warning("Unknown target video '" + str(target) + "' ignored")
            return None
        self._end_action()
        if video.role == ACTION:
            self._start_action(_Action(target, target, True, False))
        elif video.role == IDLE:
            if target in self.idle_videos:
                index = self.idle_videos.index(target)
                if index != self._idle_video:
                    self._idle_video, self._idle_step = index, 0
            else:
                return target
        else:
            return target
        return None

    def next_n_frames(
        self,
        num_frames: int = 1,
        target_video_name: Optional[str] = None,
        actions_name: Optional[str] = None,
        on_agent_speech: bool = False,
        stop_on_user_speech_override: Optional[bool] = None,
        stop_on_agent_speech_override: Optional[bool] = None,
        on_user_speech: bool = False,
    ) -> List[FrameRef]:
        """Plan the next ``num_frames`` frames and return their references in order."""
        count = int(num_frames)
        if count < 0:
            raise ValueError(f"num_frames must not be negative, got {num_frames!r}")
        self._stop_on_speech(
            bool(on_user_speech), bool(on_agent_speech), stop_on_user_speech_override, stop_on_agent_speech_override
        )
        talking = self._apply_request(target_video_name, actions_name) if count else None
        refs = []
        for _ in range(count):
            if self.frame_buffer:
                refs.append(self.frame_buffer.popleft())
                self._last_role = ACTION
                if not self.frame_buffer:
                    self._action = None
            elif talking is not None:
                refs.append(self._talking_frame(talking))
            else:
                self._action = None
                refs.append(self._idle_frame())
        return refs

    # -- first frame and teardown -----------------------------------------------------

    def get_first_frame(self, output_width: int):
        """The first idle frame, scaled to ``output_width`` when that is positive and
        differs (height = round(h * W / w)); None when the graph has no video."""
        if not self.idle_videos:
            return None
        video = self.videos[self.idle_videos[0]]
        reader = video._original_frame_reader
        if reader is not None:
            frame = reader.get(0)
        else:
            reader = self._open_reader(video)
            try:
                frame = reader.get(0)
            finally:
                reader.close()
        width = int(output_width)
        h, w = frame.shape[:2]
        if width > 0 and width != w:
            from velatrix.engine.image_ops import resize_image

            frame = resize_image(frame, width, round(h * (width / w)))
        return frame

    def cleanup(self) -> None:
        """Drop the container, the videos and every planned frame. Idempotent.

        The frame readers attached to the videos belong to the runtime, which
        closes them; the graph only forgets them.
        """
        for video in self.videos.values():
            video._original_frame_reader = None
        self.videos = {}
        self.idle_videos = []
        self.talking_videos = []
        self.actions = {}
        for cache in (self.clips, self.filler_clips, self.similarity_matrices, self.path_cache, self.frame_buffer):
            cache.clear()
        self._action = None
        container, self.imx_container = self.imx_container, None
        close = getattr(container, "close", None)
        if close is not None:
            close()


__all__ = ["FrameRef", "GraphVideo", "VideoGraph", "VideoScript"]
