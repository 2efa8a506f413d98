"""Audio encoder (ONNX Runtime, shipped INT8 model) and nearest-centre index."""
import numpy as np
import pytest

from velatrix.audio import get_mel_chunks
from velatrix.config import DEFAULT_AUDIO_ENCODER_PATH
from velatrix.engine.inference import AudioEncoder
from velatrix.engine.knn import AudioFeatureIndex


@pytest.fixture(scope="module")
def encoder():
    return AudioEncoder(DEFAULT_AUDIO_ENCODER_PATH)


@pytest.fixture(scope="module")
def mels():
    rng = np.random.default_rng(3)
    t = np.arange(16000) / 16000
    speechy = (0.3 * np.sin(2 * np.pi * 220 * t) * (rng.random(16000) > 0.3)).astype(np.float32)
    return get_mel_chunks(speechy, fps=25, sample_rate=16000)


# --- encoder --------------------------------------------------------------------------

def test_shipped_model_encodes_a_chunk_and_a_batch(encoder, mels):
    one = encoder.encode(mels[0])
    assert one.shape == (128,) and one.dtype == np.float32 and np.isfinite(one).all()
    batch = encoder.encode_batch(list(mels))
    assert batch.shape == (len(mels), 128) and batch.dtype == np.float32
    np.testing.assert_allclose(batch[7], encoder.encode(mels[7]), rtol=1e-5, atol=1e-5)
    # Different sounds give different embeddings.
    silence = encoder.encode(np.full((80, 16), -4.0, np.float32))
    assert np.linalg.norm(one - silence) > 1e-3 * np.linalg.norm(one)


def test_encode_batch_runs_one_inference(encoder, mels, monkeypatch):
    calls = []
    real = encoder._session

    class Counting:
        def run(self, *args, **kwargs):
            calls.append(args)
            return real.run(*args, **kwargs)

    monkeypatch.setattr(encoder, "_session", Counting())
    assert encoder.encode_batch(list(mels[:25])).shape == (25, 128)
    assert len(calls) == 1
    assert encoder.encode_batch([]).shape == (0, 128)
    assert len(calls) == 1


def test_encoder_without_model_refuses_clearly():
    empty = AudioEncoder("")
    assert not empty.is_loaded
    for call in (lambda: empty.encode(np.zeros((80, 16), np.float32)), lambda: empty.encode_batch([])):
        with pytest.raises(RuntimeError, match="no model loaded: set AUDIO_ENCODER_PATH"):
            call()


def test_load_errors_keep_the_current_model(tmp_path, mels):
    enc = AudioEncoder(DEFAULT_AUDIO_ENCODER_PATH)
    with pytest.raises(FileNotFoundError, match="Audio encoder model not found"):
        enc.load(str(tmp_path / "missing.onnx"))
    junk = tmp_path / "junk.onnx"
    junk.write_bytes(b"not a model")
    with pytest.raises(RuntimeError, match="Cannot load audio encoder model"):
        AudioEncoder(str(junk))
    with pytest.raises(RuntimeError):
        enc.load(str(junk))
    assert enc.model_path == DEFAULT_AUDIO_ENCODER_PATH and enc.encode(mels[0]).shape == (128,)


def test_encoders_of_one_file_share_its_model_until_the_file_changes(tmp_path, mels):
    copy = tmp_path / "encoder.onnx"
    copy.write_bytes(open(DEFAULT_AUDIO_ENCODER_PATH, "rb").read())
    first, second = AudioEncoder(str(copy)), AudioEncoder(str(copy))
    assert first._session is second._session
    assert np.array_equal(first.encode(mels[0]), second.encode(mels[0]))
    copy.write_bytes(b"not a model")  # replaced in place: the shared model is not it
    with pytest.raises(RuntimeError, match="Cannot load audio encoder model"):
        AudioEncoder(str(copy))


@pytest.mark.parametrize("shape", [(16, 80), (80, 15), (2, 80, 16), (80 * 16,)])
def test_encode_refuses_other_shapes(encoder, shape):
    with pytest.raises(ValueError, match="shape"):
        encoder.encode(np.zeros(shape, np.float32))


def test_builder_is_reproducible_and_matches_the_interface(tmp_path):
    from make_audio_encoder import build_audio_encoder

    a = build_audio_encoder(tmp_path / "a.onnx", seed=7, calibration_seconds=2.0)
    b = build_audio_encoder(tmp_path / "b.onnx", seed=7, calibration_seconds=2.0)
    assert a.read_bytes() == b.read_bytes()
    enc = AudioEncoder(str(a))
    assert enc.embedding_dim == 128
    assert enc.encode_batch([np.zeros((80, 16), np.float32)] * 3).shape == (3, 128)


# --- nearest-centre index -------------------------------------------------------------

def brute_force(centres, queries):
    d = ((np.asarray(queries, np.float64)[:, None, :] - np.asarray(centres, np.float64)[None]) ** 2).sum(-1)
    return d.argmin(axis=1).tolist()


@pytest.mark.parametrize("seed, n, dim", [(0, 256, 128), (1, 3, 2), (2, 1, 16), (3, 64, 5)])
def test_exact_nearest_centre(seed, n, dim):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((n, dim)).astype(np.float32)
    queries = rng.standard_normal((40, dim)).astype(np.float32)
    index = AudioFeatureIndex()
    index.set_features(centres)
    assert index.num_clusters == n
    got = index.find_nearest_batch(queries)
    assert got == brute_force(centres, queries) and all(type(i) is int for i in got)
    single = index.find_nearest(queries[5])
    assert type(single) is int and single == got[5]
    assert index.find_nearest(queries[5][None]) == single


@pytest.mark.parametrize(
    "centres, query, expected",
    [
        ([[1.0, 0.0], [-1.0, 0.0]], [0.0, 0.0], 0),        # equidistant
        ([[-1.0, 0.0], [1.0, 0.0], [0.0, 1.0]], [0.0, 0.0], 0),
        ([[5.0, 5.0], [2.0, 2.0], [2.0, 2.0]], [2.0, 2.0], 1),  # duplicate centres
        # Large norms, small distances: |c|^2 - 2 q.c alone cancels and picks centre 1.
        ([[1633947.125, 1633946.875], [1633947.375, 1633947.125], [1633947.125, 1633947.125],
          [1633946.625, 1633947.375]], [1633947.2482001265, 1633947.2847705572], 2),
    ],
)
def test_ties_and_near_ties(centres, query, expected):
    index = AudioFeatureIndex()
    index.set_features(np.array(centres))
    assert index.find_nearest(np.array(query)) == expected
    assert index.find_nearest_batch(np.array([query, query])) == [expected, expected]


def test_empty_index_refuses_to_search():
    index = AudioFeatureIndex()
    assert index.num_clusters == 0
    with pytest.raises(RuntimeError, match="empty"):
        index.find_nearest(np.zeros(4, np.float32))
    index.set_features(np.zeros((0, 4), np.float32))
    with pytest.raises(RuntimeError, match="empty"):
        index.find_nearest_batch(np.zeros((2, 4), np.float32))


def test_centres_are_copied_as_float32():
    source = np.random.default_rng(4).standard_normal((8, 3))
    index = AudioFeatureIndex()
    index.set_features(source)
    before = index.find_nearest(source[2])
    source[:] = 0
    assert index.find_nearest(np.random.default_rng(4).standard_normal((8, 3))[2]) == before == 2
    assert index.centers.dtype == np.float32


@pytest.mark.parametrize(
    "centres, query",
    [(np.zeros((4, 3)), np.zeros(2)), (np.zeros((4, 3)), np.array([np.nan, 0, 0])),
     (np.zeros((4, 3)), np.zeros((2, 2, 3)))],
)
def test_bad_queries(centres, query):
    index = AudioFeatureIndex()
    index.set_features(centres)
    with pytest.raises(ValueError):
        index.find_nearest(query)


@pytest.mark.parametrize("centres", [np.zeros(4), np.array([[1.0, np.inf]]), np.zeros((3, 0))])
def test_bad_centres(centres):
    with pytest.raises(ValueError):
        AudioFeatureIndex().set_features(centres)


def test_load_from_h5(tmp_path):
    h5py = pytest.importorskip("h5py")
    centres = np.random.default_rng(6).standard_normal((16, 8))
    path = tmp_path / "centres.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("centers", data=centres)  # float64 in the file
    index = AudioFeatureIndex()
    index.load_from_h5(str(path))
    assert index.num_clusters == 16 and index.dim == 8
    assert index.find_nearest_batch(centres[[3, 9]]) == [3, 9]
    with h5py.File(tmp_path / "other.h5", "w") as f:
        f.create_dataset("clusters", data=centres)
    with pytest.raises(ValueError, match="centers"):
        index.load_from_h5(str(tmp_path / "other.h5"))
