"""The sample model builder: a real model whose every entry its own reader opens, and
whose blended mouths follow the loudness of speech."""
import io
import math
import os
import subprocess

import numpy as np
import pytest
from PIL import Image

import make_sample_model
from make_audio_encoder import frame_column_weights
from fixtures.videos import probe
from sample_model import build_sample_model, contact_sheet, open_video_data, parse_size
from sample_model import build as build_module
from sample_model.calibration import frame_rms, kmeans, perceived, synth_speech
from sample_model.media import GOP, encode_mp4
from sample_model.png import write_png
from sample_model.sync import lag_through_runtime, mouth_sound_lag
from stream_audio import pcm16
from velatrix.audio import MEL_STEP, get_mel_chunks, mel_chunk_starts
from velatrix.config import DEFAULT_AUDIO_ENCODER_PATH, Settings
from velatrix.engine.compression import decode_jpeg
from velatrix.engine.framiq import load_video_inference_data
from velatrix.engine.inference import AudioEncoder
from velatrix.engine.knn import AudioFeatureIndex
from velatrix.engine.quillon import ImxContainer, MP4VideoReader
from velatrix.engine.tessaro import BlobReader, PatchReader
from velatrix.video_graph import VideoGraph

LIP_VIDEOS = ["idle", "talk"]


@pytest.fixture(scope="module")
def container(sample_model):
    return ImxContainer(str(sample_model.path))


@pytest.fixture(scope="module")
def manifest(container):
    return container.metadata


def mean_diff(a, b):
    return float(np.abs(a.astype(np.int16) - b.astype(np.int16)).mean())


def crop(image, box):
    x1, y1, x2, y2 = box
    return image[y1:y2, x1:x2]


def mp4_reader(container, entry):
    offset, size = container.get_entry(entry["video_file"])
    return MP4VideoReader(container.path, base_offset=offset, file_size=size, frame_count=entry["frame_count"])


def patch_reader(container, lip):
    bases, patches = container.get_entry(lip["bases_file"]), container.get_entry(lip["patches_file"])
    return PatchReader(container.path, container.path, lip, "webp", bases_offset=bases[0], bases_size=bases[1],
                       patches_offset=patches[0], patches_size=patches[1])


# --- the container and its manifest -----------------------------------------------------

def test_manifest_names_every_entry_and_states_the_model(sample_model, container, manifest):
    assert container.format_version == 2
    assert list(manifest["videos"]) == ["idle", "talk", "nod"]
    named = {"manifest.json", manifest["audio"]["feature_centers_file"]}
    for name, entry in manifest["videos"].items():
        plan = sample_model.videos[name]
        assert entry["frame_count"] == plan.frame_count
        named.add(entry["video_file"])
        lip = entry.get("lip_sync")
        assert bool(lip) == (name in LIP_VIDEOS)
        if lip:
            assert lip["num_clusters"] == sample_model.num_clusters == 8
            assert lip["num_source_frames"] == entry["frame_count"]
            x1, y1, x2, y2 = lip["crop_bbox"]
            box_w, box_h = sample_model.layout.box_size
            assert 0 <= x1 < x2 <= box_w and 0 <= y1 < y2 <= box_h
            named.update(lip[key] for key in ("h5_file", "bases_file", "patches_file"))
    assert set(container.list_files()) == named  # nothing missing, nothing unnamed
    # Idle loops forwards and back (cached); talking loops forwards; the nod plays once.
    assert manifest["videos"]["idle"]["type"] == "LoopingVideo"
    assert not manifest["videos"]["idle"].get("single_direction", False)
    assert manifest["videos"]["talk"]["type"] == "LoopingVideo"
    assert manifest["videos"]["talk"]["single_direction"] is True
    assert manifest["videos"]["nod"]["type"] != "LoopingVideo"
    assert (sample_model.videos["idle"].frame_count, sample_model.videos["nod"].frame_count) == (24, 12)


def test_video_graph_names_agree_with_the_manifest(sample_model, manifest):
    graph = VideoGraph.from_workspace(str(sample_model.path)).load_workspace()
    try:
        assert list(graph.videos) == list(manifest["videos"])
        assert graph.idle_videos == ["idle"] and graph.talking_videos == ["talk"]
        assert {a.video for a in graph.actions.values()} == {"nod"}
        for name, video in graph.videos.items():
            assert video.lip_sync_required == bool(manifest["videos"][name].get("lip_sync"))
            assert graph.num_frames(name) == manifest["videos"][name]["frame_count"]
        # The fallback video (first with lip-sync data in graph order) is the idle one.
        assert next(n for n, v in graph.videos.items() if v.lip_sync_required) == "idle"
    finally:
        graph.cleanup()


# --- recorded videos --------------------------------------------------------------------

@pytest.mark.parametrize("name", ["idle", "talk", "nod"])
def test_recorded_video_decodes_to_the_drawn_frames(sample_model, container, manifest, name):
    entry = manifest["videos"][name]
    with mp4_reader(container, entry) as reader:
        n = reader.size()
        assert n == entry["frame_count"]
        assert (reader.width, reader.height) == (128, 128)
        # Forwards, then a backward seek.
        for f in (0, n // 2, n - 1, 1):
            assert mean_diff(reader.get(f), sample_model.frame(name, f)) < 3.0, f


def test_recorded_videos_are_h264_with_short_gops(sample_model, container, manifest, tmp_path):
    for name, entry in manifest["videos"].items():
        path = tmp_path / (name + ".mp4")
        path.write_bytes(container.read_file(entry["video_file"]))
        facts = probe(path)
        assert facts["has_b_frames"] == "0"
        keys = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey", "-show_entries",
             "frame=pts,pict_type", "-of", "csv=p=0", str(path)],
            check=True, capture_output=True, text=True).stdout.split()
        codec = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name",
             "-of", "csv=p=0", str(path)], check=True, capture_output=True, text=True).stdout.strip()
        assert codec == "h264"
        assert len(keys) == math.ceil(entry["frame_count"] / GOP), name


# --- face data, lip archives, centres --------------------------------------------------------

@pytest.mark.parametrize("name", LIP_VIDEOS)
def test_face_data_has_one_box_and_one_mask_per_frame(sample_model, container, manifest, name):
    lip = manifest["videos"][name]["lip_sync"]
    data = load_video_inference_data(io.BytesIO(container.read_file(lip["h5_file"])))
    plan = sample_model.videos[name]
    assert tuple(data.frame_wh) == (128, 128)
    assert len(data.face_coords) == len(data.face_masks) == plan.frame_count
    x1, y1, x2, y2 = lip["crop_bbox"]
    for box, mask_jpeg, pose in zip(data.face_coords, data.face_masks, plan.poses):
        assert (box.x1, box.y1, box.x2, box.y2) == sample_model.layout.face_box(pose)
        assert 0 <= box.x1 < box.x2 <= 128 and 0 <= box.y1 < box.y2 <= 128
        mask = decode_jpeg(mask_jpeg)
        assert mask.shape == (box.y2 - box.y1, box.x2 - box.x1, 3)
        # The mouth box blends unmixed; the face box's edges keep the recorded frame.
        assert mask[y1:y2, x1:x2].max(axis=2).min() >= 245
        assert max(mask[0, 0].max(), mask[0, -1].max(), mask[-1, 0].max(), mask[-1, -1].max()) <= 10


@pytest.mark.parametrize("name", LIP_VIDEOS)
def test_lip_archives_hold_a_base_per_frame_and_a_patch_per_further_cluster(sample_model, container,
                                                                              manifest, name):
    lip = manifest["videos"][name]["lip_sync"]
    n, k = lip["num_source_frames"], lip["num_clusters"]
    box_w, box_h = sample_model.layout.box_size
    x1, y1, x2, y2 = lip["crop_bbox"]
    for entry, count, size in ((lip["bases_file"], n, (box_w, box_h)),
                               (lip["patches_file"], n * (k - 1), (x2 - x1, y2 - y1))):
        offset, length = container.get_entry(entry)
        with BlobReader(container.path, decoder="webp", base_offset=offset, file_size=length) as archive:
            assert archive.size() == count
            assert (archive.width, archive.height) == size
            assert archive.get(count - 1).shape == (size[1], size[0], 3)
    with patch_reader(container, lip) as reader, mp4_reader(container, manifest["videos"][name]) as recorded:
        assert reader.size() == n * k
        assert (reader.width, reader.height) == (box_w, box_h)
        for f in (0, n - 1):
            # Cluster 0 is the recorded face box itself; the others carry the drawn mouths.
            face_box = sample_model.layout.face_box(sample_model.videos[name].poses[f])
            assert mean_diff(reader.get(f * k), crop(recorded.get(f), face_box)) < 4.0
            for c in range(k):
                image, drawn = reader.get(f * k + c), sample_model.lip_image(name, f, c)
                assert mean_diff(image[y1:y2, x1:x2], drawn[y1:y2, x1:x2]) < 6.0, (f, c)


def test_centres_are_the_clusters_in_the_encoders_embedding_space(sample_model, container, manifest):
    centres = np.load(io.BytesIO(container.read_file(manifest["audio"]["feature_centers_file"])),
                      allow_pickle=False)
    encoder = AudioEncoder(DEFAULT_AUDIO_ENCODER_PATH)
    assert centres.dtype == np.float32
    assert centres.shape == (manifest["videos"]["talk"]["lip_sync"]["num_clusters"], encoder.embedding_dim)
    assert np.isfinite(centres).all()
    assert len(np.unique(centres, axis=0)) == len(centres)
    np.testing.assert_array_equal(centres, sample_model.calibration.centres)
    openings = sample_model.openings
    assert openings[0] == 0.0 and openings[-1] == 1.0 and (np.diff(openings) >= 0).all()


def frame_loudness(speech, n_frames, fps=25, rate=16000, half_width_s=0.1):
    """Perceived loudness of the speech heard while each frame shows: 0.2 s centred on it."""
    centres = ((np.arange(n_frames) + 0.5) * rate / fps).astype(int)
    half = int(half_width_s * rate)
    return perceived([math.sqrt(float(np.mean(np.square(speech[max(0, c - half):c + half], dtype=np.float64))))
                      for c in centres])


def test_the_chosen_mouth_follows_the_loudness_of_new_speech(sample_model, container, manifest):
    """What the runtime does, at the default look-ahead: encode each frame's mel chunk,
    take the nearest centre. The mouth opens with the loudness of the speech around
    its own frame, and in time with it: not with the sound of frames already heard."""
    index = AudioFeatureIndex()
    index.set_features(np.load(io.BytesIO(container.read_file(manifest["audio"]["feature_centers_file"]))))
    encoder = AudioEncoder(DEFAULT_AUDIO_ENCODER_PATH)
    speech = synth_speech(seed=12345, seconds=12)  # not the calibration audio
    mels = get_mel_chunks(speech, fps=25, sample_rate=16000, lookahead_ms=Settings().AUDIO_LOOKAHEAD_MS)
    chosen = np.array(index.find_nearest_batch(encoder.encode_batch(mels)))
    opening = sample_model.openings[chosen]
    assert np.corrcoef(frame_loudness(speech, len(mels)), opening)[0, 1] > 0.65
    lag = mouth_sound_lag(opening, perceived(frame_rms(speech, len(mels))))
    assert abs(lag.frames) < 0.5, lag
    silence = get_mel_chunks(np.zeros(16000, np.float32), fps=25, sample_rate=16000)
    assert set(index.find_nearest_batch(encoder.encode_batch(silence))) == {0}


def test_frames_from_the_runtime_move_the_mouth_with_their_own_audio(sample_model):
    """End to end, as a viewer judges it: the mouth seen in each talking frame against
    the loudness of the audio that the frame carries, at the default settings."""
    lag, talking = lag_through_runtime(sample_model, pcm16(synth_speech(seed=4321, seconds=8)), 16000)
    assert talking == 200
    assert abs(lag.frames) < 0.5 and lag.at_zero > 0.6, lag


@pytest.mark.parametrize("lookahead_ms", [40, 80, 105])
def test_encoder_hears_the_middle_of_its_own_frame(lookahead_ms):
    """The encoder's weighting of a chunk's mel columns, for the look-ahead it is made
    for, is centred on the chunk's own frame: the weighted mean time of the columns
    lies at the frame's middle, to within the columns' 12.5 ms half step."""
    weights = frame_column_weights(lookahead_ms=lookahead_ms)
    hop, spf = 200, 640  # samples at 16 kHz and 25 fps
    starts = mel_chunk_starts(25, 25, 16000, lookahead_ms)
    offsets_ms = np.array([((start + np.arange(MEL_STEP)) * hop - (i + 0.5) * spf) @ weights / weights.sum()
                           for i, start in enumerate(starts)]) / 16
    assert abs(offsets_ms.mean()) < 1.0 and np.abs(offsets_ms).max() < 6.5, offsets_ms


@pytest.mark.parametrize("shift", [-2, -1, 0, 1, 2])
def test_lag_is_found_where_the_mouth_is_put(shift):
    loudness = perceived(np.abs(np.random.default_rng(5).normal(0, 0.1, 300)))
    opening = np.roll(loudness, shift)  # the mouth `shift` frames late
    lag = mouth_sound_lag(opening, loudness)
    assert lag.frames == pytest.approx(shift, abs=0.05) and lag.peak == pytest.approx(1.0)
    if abs(shift) < 2:  # away from the edge of the search
        between = mouth_sound_lag(opening + np.roll(opening, 1), loudness)  # half a frame later
        assert between.frames == pytest.approx(shift + 0.5, abs=0.1)


@pytest.mark.parametrize("opening, loudness, error", [
    (np.ones(50), np.arange(50.0), "mouth opening does not change"),
    (np.arange(50.0), np.zeros(50), "loudness does not change"),
    (np.arange(10.0), np.arange(10.0), "too few"),
    (np.arange(50.0), np.arange(49.0), "one opening and one loudness per frame"),
])
def test_lag_refuses_what_tells_no_lag(opening, loudness, error):
    with pytest.raises(ValueError, match=error):
        mouth_sound_lag(opening, loudness)


# --- blending through the frame store -------------------------------------------------------

@pytest.fixture(scope="module")
def talk_store(sample_model):
    store = open_video_data(sample_model.path, "talk")
    yield store
    store._original_frame_reader.close()
    store._avatar_reader.close()


def mouth_darkness(sample_model, image, pose):
    """Pixels of the mouth box that show the inside of the mouth."""
    region = crop(image, sample_model.layout.mouth_box(pose)).astype(np.int16)
    inside = np.asarray(sample_model.palette.mouth_inside, np.int16)
    return int((np.abs(region - inside).max(axis=2) < 40).sum())


def test_blended_frame_shows_the_mouth_the_builder_drew(sample_model, talk_store):
    layout, k = sample_model.layout, sample_model.num_clusters
    plan = sample_model.videos["talk"]
    for f in (0, 11, plan.frame_count - 1):
        pose = plan.poses[f]
        original = talk_store.get_original_frame(f).copy()
        drawn = [crop(sample_model.blended("talk", f, c), layout.mouth_box(pose)) for c in range(k)]
        for c in range(k):
            blended = talk_store.get_blended_frame(f, c, k)
            assert blended.shape == (128, 128, 3)
            mouth = crop(blended, layout.mouth_box(pose))
            diffs = [mean_diff(mouth, d) for d in drawn]
            assert diffs[c] < 5.0, (f, c, diffs)
            # No other cluster's mouth fits better, unless it is drawn the same.
            best = int(np.argmin(diffs))
            assert abs(sample_model.openings[best] - sample_model.openings[c]) < 0.05, (f, c, diffs)
            # Outside the face box the recorded frame is untouched.
            outside = np.ones((128, 128), bool)
            x1, y1, x2, y2 = layout.face_box(pose)
            outside[y1:y2, x1:x2] = False
            np.testing.assert_array_equal(blended[outside], original[outside])


def test_mouth_opening_grows_with_cluster_loudness(sample_model, talk_store):
    k = sample_model.num_clusters
    for f in (3, 17):
        pose = sample_model.videos["talk"].poses[f]
        dark = [mouth_darkness(sample_model, talk_store.get_blended_frame(f, c, k), pose) for c in range(k)]
        assert all(b >= a - 2 for a, b in zip(dark, dark[1:])), dark
        assert dark[-1] > dark[0] + 20, dark


def test_contact_sheet_is_a_grid_of_blended_frames(sample_model, talk_store):
    sheet = contact_sheet(sample_model.path, rows=2, columns=3)
    cell, gap = 128, 4
    assert sheet.shape == (gap + 2 * (cell + gap), gap + 3 * (cell + gap), 3)
    k = sample_model.num_clusters
    for r, f in enumerate((0, 12)):  # frames 0 and n/2; clusters 0, middle, last
        for c, cluster in enumerate((0, round((k - 1) / 2), k - 1)):
            y, x = gap + r * (cell + gap), gap + c * (cell + gap)
            np.testing.assert_array_equal(sheet[y:y + cell, x:x + cell], talk_store.get_blended_frame(f, cluster, k))


# --- determinism, command line, failures ---------------------------------------------------

TINY = ["--size", "64x64", "--frames", "4", "--clusters", "3"]


def test_same_seed_same_bytes_from_function_and_command_line(tmp_path, capsys):
    by_function = build_sample_model(tmp_path / "a.imx", (64, 64), 4, 3, seed=3)
    assert make_sample_model.main([str(tmp_path / "b.imx"), *TINY, "--seed", "3",
                                   "--contact-sheet", str(tmp_path / "sheet.png")]) == 0
    assert "b.imx" in capsys.readouterr().out
    assert (tmp_path / "b.imx").read_bytes() == by_function.path.read_bytes()
    build_sample_model(tmp_path / "c.imx", (64, 64), 4, 3, seed=4)
    assert (tmp_path / "c.imx").read_bytes() != by_function.path.read_bytes()
    with Image.open(tmp_path / "sheet.png") as sheet:  # 3 rows (frames 0, 1, 2) by 3 clusters
        assert sheet.size == (4 + 3 * 68, 4 + 3 * 68)
    assert sorted(os.listdir(tmp_path)) == ["a.imx", "b.imx", "c.imx", "sheet.png"]


@pytest.mark.parametrize("args", [
    ["--size", "512"], ["--size", "513x512"], ["--size", "32x32"], ["--size", "axb"],
    ["--frames", "1"], ["--frames", "x"], ["--clusters", "0"], ["--seed", "-1"],
])
def test_command_line_refuses_bad_arguments_before_building(tmp_path, capsys, args):
    with pytest.raises(SystemExit) as exc:
        make_sample_model.main([str(tmp_path / "m.imx"), *args])
    assert exc.value.code == 2
    assert "error" in capsys.readouterr().err
    assert not os.listdir(tmp_path)


def test_parse_size():
    assert parse_size("1280x720") == (1280, 720)
    assert parse_size("512X512") == (512, 512)


def test_failed_build_leaves_the_existing_file_alone(tmp_path, monkeypatch):
    out = tmp_path / "model.imx"
    out.write_bytes(b"previous")

    def fail(*args, **kwargs):
        raise RuntimeError("encoder failed")

    monkeypatch.setattr(build_module, "encode_mp4", fail)
    with pytest.raises(RuntimeError, match="encoder failed"):
        build_sample_model(out, (64, 64), 4, 2, seed=1)
    assert out.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["model.imx"]


def test_mp4_encoder_refuses_frames_of_another_size():
    frames = [np.zeros((64, 64, 3), np.uint8), np.zeros((64, 66, 3), np.uint8)]
    with pytest.raises(ValueError, match=r"\(64, 66, 3\)"):
        encode_mp4(iter(frames), 64, 64)


# --- helpers --------------------------------------------------------------------------------

def test_kmeans_is_deterministic_and_finds_separate_groups():
    rng = np.random.default_rng(0)
    groups = np.array([[0, 0], [10, 0], [0, 10], [10, 10]], float)
    points = np.concatenate([g + rng.normal(0, 0.3, (25, 2)) for g in groups])
    centres, labels = kmeans(points, 4, seed=5)
    again, labels_again = kmeans(points, 4, seed=5)
    np.testing.assert_array_equal(centres, again)
    np.testing.assert_array_equal(labels, labels_again)
    for g in range(4):  # each group is one cluster, around its true centre
        assert len(set(labels[g * 25:(g + 1) * 25])) == 1
        assert np.abs(centres[labels[g * 25]] - groups[g]).max() < 0.3


def test_kmeans_with_as_many_clusters_as_distinct_points():
    points = np.array([[1.0, 0], [1.0, 0], [2.0, 0], [3.0, 0], [3.0, 0]])
    centres, labels = kmeans(points, 3, seed=0)
    assert sorted(centres[:, 0]) == [1.0, 2.0, 3.0]
    assert len(set(labels)) == 3
    with pytest.raises(ValueError, match="3 distinct points cannot make 4 clusters"):
        kmeans(points, 4, seed=0)


def test_png_writer_round_trips(tmp_path):
    image = np.random.default_rng(1).integers(0, 256, (5, 7, 3), dtype=np.uint8)
    write_png(tmp_path / "a.png", image)
    with Image.open(tmp_path / "a.png") as png:
        np.testing.assert_array_equal(np.asarray(png.convert("RGB"))[..., ::-1], image)
    for bad in (np.zeros((5, 7), np.uint8), np.zeros((0, 7, 3), np.uint8), np.zeros((5, 7, 3), np.float32)):
        with pytest.raises(ValueError):
            write_png(tmp_path / "bad.png", bad)
    assert sorted(os.listdir(tmp_path)) == ["a.png"]
