// The documentation of velatrix.lib.generator's public names (see common/api_docs.hpp).
#include "common/api_docs.hpp"

namespace generator {

// Hands vx::document the module's one-sentence description and a list of triples for each public
// name, written as Class.method: its signature text and a short summary, the method's description
// for help().
void document(pybind11::module_& m) {
    // The signature texts are plain strings and are kept by hand in step with the bindings. Their
    // defaults must match those set where the methods are bound, such as output_size -1 in the
    // core's def_init and max_workers 1 in define_core_batch. Their return types must match what
    // the methods return, such as get_num_frames giving -1 for an unknown name. Changing a default
    // or a parameter name in a binding without changing it here leaves help() showing the old
    // signature.
    vx::document(m, "The lip-sync frame generator: a model's videos, the audio encoder and the nearest-cluster "
                    "index turn mel chunks into blended output frames.", {
        {"VelatrixGenerator.__init__", "(self, audio_encoder_path: str | None = None, output_size: int = -1) -> None",
         "A generator using the ONNX audio encoder at audio_encoder_path, scaling frames to output_size wide."},
        {"VelatrixGenerator.set_audio_encoder", "(self, audio_encoder_path: str) -> None", "Load another audio encoder."},
        {"VelatrixGenerator.set_audio_feature", "(self, audio_feature: typing.Any) -> None",
         "Set the audio cluster centres (an array, or a path to them)."},
        {"VelatrixGenerator.set_output_size", "(self, output_size: int) -> None",
         "Width output frames are scaled to; 0 or less keeps the recorded size."},
        {"VelatrixGenerator.add_video",
         "(self, video_name: str, video_path: str, framiq_path: str | io.BytesIO, avatar_data_path: str, "
         "compression_type: velatrix.engine.CompressionType | str = 'JPEG', "
         "loading_mode: velatrix.engine.LoadingMode | str = 'ASYNC', thread_count: int = 0, *, "
         "original_frame_reader: typing.Any = None, avatar_reader: typing.Any = None) -> None",
         "Register one video of the model with its face data and lip frames."},
        {"VelatrixGenerator.process_audio", "(self, mel_chunk: numpy.ndarray, video_name: str, frame_idx: int) -> numpy.ndarray",
         "The output frame of frame_idx of video_name with the mouth of mel_chunk."},
        {"VelatrixGenerator.process_audio_batch",
         "(self, mel_chunks: typing.Sequence[numpy.ndarray], video_name: str, frame_indices: typing.Sequence[int], "
         "max_workers: int = 1) -> list[numpy.ndarray] | None",
         "process_audio over a batch of mel chunks and frames of one video."},
        {"VelatrixGenerator.get_original_frame", "(self, video_name: str, frame_idx: int) -> numpy.ndarray",
         "Recorded frame frame_idx of video_name at the output size."},
        {"VelatrixGenerator.get_num_frames", "(self, video_name: str) -> int | None",
         "The number of frames of video_name; -1 when it is not registered."},
        {"VelatrixGenerator.get_runtime_version", "() -> str | None", "The engine's runtime version."},
    });
}

}  // namespace generator
