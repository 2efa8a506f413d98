"""Message records: keyword construction, defaults, from_audio and safe truth values."""
import numpy as np
import pytest

from velatrix.api import AudioChunk, VideoControl, VideoFrame


def test_control_defaults_and_keyword_only_construction():
    c = VideoControl()
    assert c.audio is None and c.is_idle is True
    assert (c.end_of_speech, c.force_action, c.is_speaking) == (False, False, False)
    assert (c.text, c.emotion_preds, c.action, c.target_video) == (None, None, None, None)
    assert (c.stop_on_user_speech, c.stop_on_agent_speech) == (None, None)
    assert isinstance(c.message_id, str) and c.message_id != VideoControl().message_id
    with pytest.raises(TypeError):
        VideoControl(None)
    for ident in ("IDLE", "MUTED"):
        assert VideoControl(message_id=ident).message_id == ident


def test_message_ids_are_version_4_uuids_and_differ_in_a_forked_child():
    import os
    import uuid

    assert uuid.UUID(VideoControl().message_id).version == 4
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child sends its first id and leaves at once
        os.write(write, VideoControl().message_id.encode())
        os._exit(0)
    os.close(write)
    child = os.read(read, 64).decode()
    os.close(read)
    os.waitpid(pid, 0)
    assert len(child) == 32 and child != VideoControl().message_id


def test_is_idle_is_stored_not_derived():
    # Neither action nor target video changes it; only audio sets its default.
    assert VideoControl(action="wave", target_video="talk").is_idle is True
    assert VideoControl(end_of_speech=True).is_idle is True
    assert VideoControl(is_idle=False).is_idle is False
    c = VideoControl(is_idle=True)
    c.action, c.target_video = "wave", "talk"
    assert c.is_idle is True and (c.action, c.target_video) == ("wave", "talk")
    audio = AudioChunk(data=np.ones(4, np.int16), sample_rate=16000)
    assert VideoControl(audio=audio).is_idle is False
    assert VideoControl(audio=audio, is_idle=True).is_idle is True


@pytest.mark.parametrize("last_chunk", [True, False])
def test_from_audio_decodes_little_endian_pcm(last_chunk):
    samples = np.array([0, 1, -1, 32767, -32768], dtype="<i2")
    c = VideoControl.from_audio(samples.tobytes(), 24000, last_chunk)
    assert isinstance(c.audio, AudioChunk)
    assert c.audio.data.dtype == np.int16 and c.audio.data.tolist() == samples.tolist()
    assert (c.audio.sample_rate, c.audio.last_chunk, c.end_of_speech) == (24000, last_chunk, last_chunk)
    assert c.is_idle is False and bool(c.audio) is True and len(c.audio) == 5


def test_audio_truth_value_is_safe():
    # A bare array would raise "truth value of an array ... is ambiguous" here.
    assert not VideoControl.from_audio(b"", 16000, True).audio
    assert VideoControl.from_audio(b"\x01\x00\x02\x00", 16000, False).audio
    with pytest.raises(TypeError, match="AudioChunk"):
        VideoControl(audio=np.zeros(4, np.int16))


def test_from_audio_copies_a_mutable_buffer():
    buf = bytearray(b"\x01\x00\x02\x00")
    c = VideoControl.from_audio(buf, 16000, True)
    buf[0] = 9
    assert c.audio.data.tolist() == [1, 2]


@pytest.mark.parametrize(
    "data, rate, error",
    [
        (b"\x00\x00", 0, ValueError),
        (b"\x00\x00", -16000, ValueError),
        (b"\x00\x00\x00", 16000, ValueError),
        (b"\x00\x00", "16000", TypeError),
        ("text", 16000, TypeError),
    ],
)
def test_from_audio_refuses_bad_input_at_once(data, rate, error):
    with pytest.raises(error):
        VideoControl.from_audio(data, rate, True)


def test_frame_and_chunk_records():
    with pytest.raises(TypeError):
        VideoFrame(np.zeros((2, 2, 3), np.uint8))
    marker = VideoFrame(source_message_id="m", end_of_speech=True)
    assert marker.bgr_image is None and marker.audio_chunk is None and marker.end_of_speech is True
    samples = np.arange(10, dtype=np.int16)
    chunk = AudioChunk(data=samples[2:6], sample_rate=16000, last_chunk=True)
    frame = VideoFrame(bgr_image=np.zeros((2, 2, 3), np.uint8), audio_chunk=chunk, frame_index=3, source_message_id="m")
    assert frame.frame_index == 3 and frame.audio_chunk.data.tolist() == [2, 3, 4, 5]
    assert len(AudioChunk()) == 0 and not AudioChunk()
    assert "AudioChunk" in repr(chunk) and "VideoFrame" in repr(frame)
