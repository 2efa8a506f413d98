// The core's operations on arguments checked already. Each of the core's methods checks
// its arguments and runs its operation below. The facade runs the very same checks at its
// own boundary (first, so that its errors come before any other), then runs the
// operation directly where the core's method is the package's own: every call is checked
// once. A method of the host's (a stand-in core, a subclass's, one set on the instance)
// is called by name.
#pragma once

#include "common/own_parts.hpp"

#include <pybind11/pybind11.h>

namespace generator {
namespace py = pybind11;

// A method of the core as the package defines it (held from the class's registration on),
// with its name.
struct CoreMethod {
    const char* name;
    vx::OwnFunction own;
};

// The core's methods that the facade forwards to with the same argument checks.
struct OwnCore {
    CoreMethod set_audio_encoder{"set_audio_encoder", {}};
    CoreMethod set_output_size{"set_output_size", {}};
    CoreMethod add_video{"add_video", {}};
    CoreMethod process_audio{"process_audio", {}};
    CoreMethod process_audio_batch{"process_audio_batch", {}};
    CoreMethod get_original_frame{"get_original_frame", {}};
    CoreMethod get_num_frames{"get_num_frames", {}};
};
// Filled by register_core (bind_core_table.cpp), before the facade is registered.
extern OwnCore own_core;

namespace checked {

// `path` is text (str exactly).
void set_audio_encoder(py::handle core, py::handle path);
void set_output_size(py::handle core, py::int_ output_size);
// As check_video_args left them (`thread_count` converted); the modes as given.
void add_video(py::handle core, py::handle video_name, py::handle video_path, py::handle framiq_path,
               py::handle avatar_data_path, py::handle compression_type, py::handle loading_mode,
               py::int_ thread_count, py::handle original_frame_reader, py::handle avatar_reader);
// `video_name` is text (str exactly) below.
py::object process_audio(py::handle core, py::handle mel_chunk, py::handle video_name, const py::int_& frame_idx);
py::list process_audio_batch(py::handle core, const py::list& mel_chunks, py::handle video_name,
                             const py::list& frame_indices, const py::int_& max_workers);
py::object get_original_frame(py::handle core, py::handle video_name, const py::int_& frame_idx);
py::object get_num_frames(py::handle core, py::handle video_name);

}  // namespace checked

}  // namespace generator
