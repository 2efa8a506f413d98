// The HDF5 face data of one video, read from a path or from an in-memory file image:
// root attribute frame_wh, datasets face_coords (N x 4) and face_masks (N JPEG files).
// Pure C++; HDF5 is not thread-safe, so callers serialise (the bindings hold the GIL).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace framiq {

// One number exactly as the file holds it.
struct Number {
    enum class Kind { signed_int, unsigned_int, real } kind = Kind::signed_int;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;
};

struct Matrix {
    std::vector<std::size_t> dims;  // the dataset's shape
    std::vector<Number> values;     // row-major
};

class FaceDataFile {
public:
    static FaceDataFile open_path(const std::string& path);
    static FaceDataFile open_image(std::string_view image);
    ~FaceDataFile();
    FaceDataFile(FaceDataFile&&) noexcept;
    FaceDataFile& operator=(FaceDataFile&&) noexcept;

    // The root attribute frame_wh, all elements.
    std::vector<Number> frame_wh() const;
    // The whole face_coords dataset, in one read.
    Matrix face_coords() const;
    // Every element of face_masks, as bytes (an empty element stays empty).
    std::vector<std::string> face_masks() const;
    void close();

private:
    struct Impl;
    explicit FaceDataFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace framiq
