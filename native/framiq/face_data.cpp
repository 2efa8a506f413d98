/*
 * Defines FaceDataFile's members over an empty Impl. Both openers throw std::runtime_error, the
 * accessors return empty vectors and an empty Matrix, and close does nothing. The move operations
 * and the destructor are the defaults over the Impl pointer.
 */
#include "framiq/face_data.hpp"

#include <stdexcept>

namespace framiq {
// Placeholder until the shared HDF5 helpers land.
struct FaceDataFile::Impl {};
FaceDataFile::FaceDataFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FaceDataFile::~FaceDataFile() = default;
FaceDataFile::FaceDataFile(FaceDataFile&&) noexcept = default;
FaceDataFile& FaceDataFile::operator=(FaceDataFile&&) noexcept = default;
FaceDataFile FaceDataFile::open_path(const std::string&) { throw std::runtime_error("no HDF5 yet"); }
FaceDataFile FaceDataFile::open_image(std::string_view) { throw std::runtime_error("no HDF5 yet"); }
std::vector<Number> FaceDataFile::frame_wh() const { return {}; }
Matrix FaceDataFile::face_coords() const { return {}; }
std::vector<std::string> FaceDataFile::face_masks() const { return {}; }
void FaceDataFile::close() {}
}  // namespace framiq
