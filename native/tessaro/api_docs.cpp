// The documentation of velatrix.engine.tessaro's public names (see common/api_docs.hpp).
#include "common/api_docs.hpp"

namespace tessaro {

// Hands vx::document the module's one-line summary and one entry for each public name of the two
// reader classes.
void document(pybind11::module_& m) {
    // Each entry is a dotted name, a signature string and a one-line summary; a class's own entry
    // leaves the signature empty, and its methods follow it. A PatchReader index runs source frame
    // first: with 4 clusters, index 9 is source frame 2, cluster 1, and size is four times the
    // source frame count. BlobReader.__init__ takes the archive either as a whole file or from
    // base_offset within one, and both readers allow close to be called again.
    vx::document(m, "Lip images: readers of scrambled blob archives and of mouth patches pasted into face crops.", {
        {"BlobReader", "", "Random access to the images of one scrambled blob archive."},
        {"BlobReader.__init__",
         "(self, path: str, key: str = '', thread_count: int = 0, *, decoder: str = 'jpeg', base_offset: int = 0, "
         "file_size: int = 0, preload: bool = False) -> None",
         "Open the archive at path (or at base_offset in it), optionally read whole into memory."},
        {"BlobReader.get_blob", "(self, index: int) -> bytes", "The encoded bytes of image index."},
        {"BlobReader.get", "(self, index: int) -> numpy.ndarray", "Image index, decoded (BGR)."},
        {"BlobReader.size", "(self) -> int", "The number of images."},
        {"BlobReader.width", "(self) -> int", "Image width in pixels."},
        {"BlobReader.height", "(self) -> int", "Image height in pixels."},
        {"BlobReader.__enter__", "(self) -> typing_extensions.Self", "The reader itself, closed when the block ends."},
        {"BlobReader.__exit__", "(self, *args: object) -> None", "Close the reader; exceptions of the block pass on."},
        {"BlobReader.close", "(self) -> None", "Close the archive; safe to call again."},
        {"PatchReader", "",
         "Lip frames of one video: a face-crop base per source frame, with the cluster's mouth patch pasted over crop_bbox."},
        {"PatchReader.__init__",
         "(self, bases_path: str, patches_path: str, meta: dict[str, typing.Any] | bytes | str, decode_fn: str = 'webp', *, "
         "bases_offset: int = 0, bases_size: int = 0, patches_offset: int = 0, patches_size: int = 0, "
         "preload: bool = False) -> None",
         "Open the bases and patches archives described by meta."},
        {"PatchReader.get", "(self, index: int) -> numpy.ndarray",
         "Lip frame index (source frame times clusters plus cluster), BGR."},
        {"PatchReader.size", "(self) -> int", "The number of lip frames: source frames times clusters."},
        {"PatchReader.width", "(self) -> int", "Lip frame width in pixels."},
        {"PatchReader.height", "(self) -> int", "Lip frame height in pixels."},
        {"PatchReader.__enter__", "(self) -> typing_extensions.Self", "The reader itself, closed when the block ends."},
        {"PatchReader.__exit__", "(self, *args: object) -> None", "Close the reader; exceptions of the block pass on."},
        {"PatchReader.close", "(self) -> None", "Close both archives; safe to call again."},
    });
}

}  // namespace tessaro
