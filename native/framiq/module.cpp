// velatrix.engine.framiq: the per-video frame store, its face data and compositing.
#include "common/args.hpp"
#include "framiq/bindings.hpp"

namespace py = pybind11;

namespace framiq {
void document(pybind11::module_& m);
}

PYBIND11_MODULE(framiq, m) {
    vx::install_translators();
    // The services and readers this module uses, bound by name at import; every call
    // looks them up again among these globals, so a replaced attribute is seen.
    vx::import_globals(m, {
        {"velatrix.engine.compression",
         {"CompressionType", "decode_jpeg", "encode_image", "decode_image", "create_temp_dir",
          "cleanup_temp_dir"}},
        {"velatrix.engine.image_ops", {"resize_image", "blend_face_region"}},
        {"velatrix.engine.enums", {"LoadingMode"}},
        {"velatrix.engine.quillon", {"ENCRYPT_KEY", "MP4VideoReader", "VideoReader",
                                     "iter_video_frames"}},
    });
    framiq::module_globals.bind(m);
    framiq::register_records(m);
    framiq::register_video_data(m);
    framiq::register_blend_fallback(m);
    framiq::document(m);  // last: every documented name exists by now
}
