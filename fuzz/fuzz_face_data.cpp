// libFuzzer target: the HDF5 face data file read from an in-memory image, as the face
// data loader reads it: the root attribute frame_wh, the whole face_coords dataset, then
// every element of face_masks. The input is the HDF5 file.
#include "h5reader/h5file.hpp"
#include "common/errors.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        vx::h5::File file = vx::h5::File::open_image(data, size);
        try {
            vx::h5::Numbers wh = file.root_attribute("frame_wh");
            (void)wh.size();
        } catch (const std::runtime_error&) {
        }
        try {
            vx::h5::IntMatrix m = file.int_matrix("face_coords");
            if (m.values.size() != m.rows * m.cols) std::abort();
        } catch (const std::runtime_error&) {
        }
        vx::h5::ByteStrings masks = file.byte_strings("face_masks");
        std::size_t total = 0;
        for (std::size_t i = 0; i < masks.size(); ++i) {
            try {
                total += masks.read(i).size();
            } catch (const std::runtime_error&) {
                break;
            }
        }
        (void)total;
    } catch (const std::runtime_error&) {
    }
    return 0;
}
