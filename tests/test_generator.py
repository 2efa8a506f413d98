"""VelatrixGenerator over the sample model: registration as model loading does it, and
frames that match what the frame store blends for the encoder's nearest cluster."""
import io

import numpy as np
import pytest

from fixtures.generator_doubles import messages, records  # noqa: F401
from sample_model import open_video_data
from velatrix.config import DEFAULT_AUDIO_ENCODER_PATH
from velatrix.engine.quillon import ImxContainer, MP4VideoReader
from velatrix.engine.tessaro import PatchReader
from velatrix.lib.generator import VelatrixGenerator


def register_model(generator, path, loading_mode="SYNC"):
    """Registers every video of the model as the runtime's model loading does."""
    container = ImxContainer(str(path))
    manifest = container.metadata
    centres = np.load(io.BytesIO(container.read_file(manifest["audio"]["feature_centers_file"])))
    generator.set_audio_feature(centres)
    for name, entry in manifest["videos"].items():
        offset, size = container.get_entry(entry["video_file"])
        frames = MP4VideoReader(container.path, base_offset=offset, file_size=size,
                                frame_count=entry["frame_count"])
        lip, lips, face_data = entry.get("lip_sync"), None, ""
        if lip:
            bases, patches = container.get_entry(lip["bases_file"]), container.get_entry(lip["patches_file"])
            lips = PatchReader(container.path, container.path, lip, "webp", bases_offset=bases[0],
                               bases_size=bases[1], patches_offset=patches[0], patches_size=patches[1])
            face_data = io.BytesIO(container.read_file(lip["h5_file"]))
        generator.add_video(name, video_path="", framiq_path=face_data, avatar_data_path="",
                            compression_type="NONE", loading_mode=loading_mode, thread_count=0,
                            original_frame_reader=frames, avatar_reader=lips)


@pytest.fixture(scope="module")
def loaded(sample_model):
    generator = VelatrixGenerator(audio_encoder_path=DEFAULT_AUDIO_ENCODER_PATH)
    register_model(generator, sample_model.path)
    return generator


@pytest.fixture(scope="module")
def talk_store(sample_model):
    return open_video_data(sample_model.path, "talk")


@pytest.fixture(scope="module")
def mels():
    rng = np.random.default_rng(3)
    return [rng.normal(0, 2, (80, 16)).astype(np.float32) for _ in range(5)]


def nearest(generator, mel):
    core = generator._generator
    return core._audio_features.find_nearest(core._audio_encoder.encode(mel))


def test_model_loading_registers_every_video_in_manifest_order(loaded, sample_model):
    table = loaded._generator._framiq
    assert type(table) is dict
    assert list(table) == ["idle", "talk", "nod"]
    assert [loaded.get_num_frames(n) for n in table] == [p.frame_count for p in sample_model.videos.values()]
    assert loaded.get_num_frames("absent") == -1


def test_talking_frames_are_the_stores_blend_for_the_nearest_cluster(loaded, talk_store, mels):
    clusters = [nearest(loaded, mel) for mel in mels]
    expected = [talk_store.get_blended_frame(i, k, 8) for i, k in enumerate(clusters)]
    single = [loaded.process_audio(mel, "talk", i) for i, mel in enumerate(mels)]
    for workers in (1, 4):
        batch = loaded.process_audio_batch(mels, "talk", list(range(5)), max_workers=workers)
        assert len(batch) == 5
        for got, want in zip(batch, expected):
            np.testing.assert_array_equal(got, want)
    for got, want in zip(single, expected):
        np.testing.assert_array_equal(got, want)


def test_output_width_scales_every_path(sample_model, mels):
    generator = VelatrixGenerator(DEFAULT_AUDIO_ENCODER_PATH, 64)
    register_model(generator, sample_model.path)
    assert generator.process_audio(mels[0], "talk", 0).shape == (64, 64, 3)
    assert generator.get_original_frame("nod", 0).shape == (64, 64, 3)
    assert [f.shape for f in generator.process_audio_batch(mels[:2], "talk", [0, 1], max_workers=2)] \
        == [(64, 64, 3)] * 2


def test_videos_loading_in_the_background_are_waited_for(sample_model, mels, records):  # noqa: F811
    generator = VelatrixGenerator(DEFAULT_AUDIO_ENCODER_PATH)
    register_model(generator, sample_model.path, loading_mode="ASYNC")
    assert generator.process_audio(mels[0], "talk", 3).shape == (128, 128, 3)
    assert len(generator.process_audio_batch(mels, "nod", list(range(5)), max_workers=3)) == 5
    assert messages(records, "WARNING") == []  # the batch falls back silently
