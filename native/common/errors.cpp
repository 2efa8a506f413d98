/*
 * Builds os_error's message as the strerror text followed by the quoted filename.
 */
#include "common/errors.hpp"

#include <cstring>

namespace vx {

os_error::os_error(int err, std::string filename)
    : std::runtime_error(std::string(std::strerror(err)) + ": '" + filename + "'"),
      err_(err),
      filename_(std::move(filename)) {}

}  // namespace vx
