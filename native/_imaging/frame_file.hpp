// Frames kept on disk: one file per frame in a directory the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imaging {

// Creates a new file "frame-XXXXXX.vxf" (mode 0600, never an existing one) in `dir`,
// writes `size` bytes and returns the file's path. On failure nothing is left behind
// and vx::os_error names the file.
std::string write_frame_file(const std::string& dir, const std::uint8_t* data, std::size_t size);

// The whole content of a regular file (symbolic links are refused).
std::vector<std::uint8_t> read_frame_file(const std::string& path);

}  // namespace imaging
