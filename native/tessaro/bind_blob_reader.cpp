// BlobReader: random access to the images of one scrambled blob archive.
#include "common/args.hpp"
#include "common/closable.hpp"
#include "quillon/scramble.hpp"
#include "tessaro/archive_format.hpp"
#include "tessaro/bindings.hpp"
#include "tessaro/blob_archive.hpp"
#include "tessaro/image_decode.hpp"
#include "common/nogil.hpp"

#include <pybind11/numpy.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace tessaro {
namespace {

// The class name passed to the argument readers and to core.get, so both report errors as coming
// from BlobReader.
constexpr const char* kWhere = "BlobReader";

// The module, for the names it imported at load time (ENCRYPT_KEY, decode_jpeg): they
// are looked up at each use, so a replaced module attribute is seen.
py::handle g_module;

// Header, archive_end and preload_base are copied out of core when the reader is built, so size,
// width, height and the underscore properties still answer after close() has dropped core. memo is
// a dict only when the archive was preloaded, and None otherwise or after close.
struct BlobReader {
    std::string path;
    py::bytes key;
    std::int64_t base_offset = 0;
    std::string decoder;
    bool jpeg = false;
    BlobHeader header;
    std::uint64_t archive_end = 0;
    std::uint64_t preload_base = 0;
    vx::Shared<BlobArchive> core;
    py::object memo = py::none();  // dict of decoded images when preloaded
};

// The attribute is fetched from the module on every call rather than once, so a decode_jpeg
// replaced on the module after import is the one that runs.
py::object call_decode_jpeg(py::handle blob) {
    return g_module.attr("decode_jpeg")(blob);
}

// Reads blob `i` into a new bytes object, the file I/O and unscrambling without the GIL.
py::bytes read_bytes(const BlobArchive& core, std::size_t i, std::int64_t label) {
    BlobSpan span = core.span(i, label);
    const auto size = static_cast<py::ssize_t>(span.size());
    // A null source pointer makes CPython allocate an uninitialised buffer of `size` bytes.
    // core.read fills it in place before the object is shared with anything else.
    py::bytes out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, size));
    if (!out) throw py::error_already_set();
    std::size_t got;
    {
        vx::NoGil nogil;
        got = core.read(span, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr())));
    }
    if (static_cast<py::ssize_t>(got) != size) {  // the file shrank since it was opened
        return py::bytes(PyBytes_AS_STRING(out.ptr()), got);
    }
    return out;
}

// Reads and decodes blob `i`; `label` is the index named by a decode error.
py::object read_image(const BlobReader& self, const BlobArchive& core, std::size_t i,
                      std::int64_t label) {
    // The jpeg path decodes through the Python-level decode_jpeg with the GIL held. Every other
    // decoder reads and decodes natively with the GIL released.
    if (self.jpeg) return call_decode_jpeg(read_bytes(core, i, label));
    cv::Mat img;
    {
        vx::NoGil nogil;
        img = read_still(core, i, label);
    }
    return image_to_array(std::move(img));
}

// With a memo, the cache key is the resolved index, so -1 and count-1 share one entry. Errors then
// name the resolved index; without a memo they name the index as the caller gave it.
py::object get_image(BlobReader& self, std::int64_t index) {
    const std::int64_t count = self.header.frame_count;
    py::object memo = self.memo;
    if (!memo.is_none()) {
        // Resolves the index before the lookup. With count 10, index -1 becomes 9 and index 10
        // raises out_of_range before the dict is touched.
        std::int64_t i = resolve_index(index, count);
        py::int_ key(i);
        PyObject* hit = PyDict_GetItemWithError(memo.ptr(), key.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        // A null result with no error set is a plain miss; a null with an error set came from
        // hashing or comparing the key.
        if (PyErr_Occurred()) throw py::error_already_set();
        // The archive is taken only on a miss, so cached images can still be served while core is
        // held.
        std::shared_ptr<BlobArchive> core = self.core.get(kWhere);
        py::object img = read_image(self, *core, static_cast<std::size_t>(i), i);
        // Two threads that miss together both decode; the later store wins.
        if (!self.memo.is_none()) self.memo[key] = img;
        return img;
    }
    // The uncached path passes the caller's raw index as the label, so a decode error names the
    // index as it was asked for.
    std::int64_t i = resolve_index(index, count);
    std::shared_ptr<BlobArchive> core = self.core.get(kWhere);
    return read_image(self, *core, static_cast<std::size_t>(i), index);
}

// core is released first, so new gets can no longer reach the archive.
void close_reader(BlobReader& self) {
    std::shared_ptr<BlobArchive> core = self.core.release();
    // memo is swapped to None before it is cleared. A get finishing its decode then sees None and
    // does not store into the dict being emptied.
    if (!self.memo.is_none()) {
        py::dict memo = self.memo;
        self.memo = py::none();
        memo.clear();
    }
    // A get still running on another thread holds its own reference; the file is
    // released when the last one ends.
    core.reset();
}

// Arguments are converted in declaration order, so the first bad argument is the one reported.
std::unique_ptr<BlobReader> make_reader(py::object path, py::object key, py::object thread_count,
                                        py::object decoder, py::object base_offset,
                                        py::object file_size, py::object preload) {
    auto self = std::make_unique<BlobReader>();
    self->path = vx::arg_path(path, kWhere, "path");
    std::string key_text = vx::arg_str(key, kWhere, "key");
    vx::arg_int(thread_count, kWhere, "thread_count");  // accepted, changes nothing
    self->decoder = vx::arg_str(decoder, kWhere, "decoder");
    self->base_offset = vx::arg_int(base_offset, kWhere, "base_offset");
    std::int64_t size = vx::arg_int(file_size, kWhere, "file_size");
    bool want_preload = vx::arg_truth(preload);

    self->jpeg = self->decoder == "jpeg";
    // An empty key selects the module's ENCRYPT_KEY, which is looked up at construction time.
    if (key_text.empty()) {
        self->key = vx::arg_bytes(g_module.attr("ENCRYPT_KEY"), kWhere, "key");
    } else {
        self->key = py::bytes(key_text);
    }
    // A plain copy of the key is made because ownership of the std::string moves into the archive,
    // which is built without the GIL.
    std::string key_bytes(vx::view(self->key));
    if (key_bytes.empty()) {  // the key length is the divisor of the phase
        // Raises the same exception and message that Python's own `x % 0` produces.
        PyErr_SetString(PyExc_ZeroDivisionError, "integer modulo by zero");
        throw py::error_already_set();
    }

    std::shared_ptr<BlobArchive> core;
    {
        // Opening the file, parsing the header and index, and any preload all run without the GIL.
        vx::NoGil nogil;
        core = std::make_shared<BlobArchive>(self->path, std::move(key_bytes), self->base_offset,
                                             size, want_preload);
    }
    self->header = core->header();
    self->archive_end = core->archive_end();
    self->preload_base = core->preload_base();
    // The memo dict exists only when the archive really was preloaded, not merely when preload was
    // requested.
    if (core->preloaded()) self->memo = py::dict();
    self->core = vx::Shared<BlobArchive>(std::move(core));
    return self;
}

// Works on a copy, so the caller's data is left as it was.
std::string xor_range(const BlobReader& self, std::int64_t file_offset, std::string_view data) {
    std::string_view key = vx::view(self.key);
    std::string out(data);
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    // The key phase comes from file_offset, so the same bytes given at a different offset come out
    // differently.
    quillon::xor_stream(bytes, bytes, out.size(), reinterpret_cast<const std::uint8_t*>(key.data()),
                        key.size(), quillon::key_phase(file_offset, key.size()));
    return out;
}

}  // namespace

// The Mat is moved to the heap and owned by a capsule that deletes it when the array dies. The
// array points at the Mat's pixels without copying them.
py::array image_to_array(cv::Mat&& image) {
    auto holder = std::make_unique<cv::Mat>(std::move(image));
    cv::Mat* raw = holder.get();
    py::capsule owner(raw, [](void* p) { std::unique_ptr<cv::Mat>(static_cast<cv::Mat*>(p)); });
    // Ownership passes to the capsule only after the capsule exists. If building the capsule
    // throws, holder still frees the Mat.
    holder.release();
    const auto rows = static_cast<py::ssize_t>(raw->rows);
    const auto cols = static_cast<py::ssize_t>(raw->cols);
    const auto step = static_cast<py::ssize_t>(raw->step[0]);
    // The shape assumes three 8-bit channels. The row stride is the Mat's step[0], so padded rows
    // are used as they are.
    return py::array_t<std::uint8_t>({rows, cols, py::ssize_t(3)},
                                     {step, py::ssize_t(3), py::ssize_t(1)}, raw->data, owner);
}

// Only the exact type matches. A Python subclass returns null, so callers fall back to its own get
// and close through attribute lookup.
static BlobReader* exact_blob_reader(py::handle reader) {
    if (Py_TYPE(reader.ptr()) != reinterpret_cast<PyTypeObject*>(py::type::of<BlobReader>().ptr())) {
        return nullptr;
    }
    return &reader.cast<BlobReader&>();
}

std::shared_ptr<BlobArchive> plain_archive(py::handle reader) {
    BlobReader* self = exact_blob_reader(reader);
    // The archive is handed out only when a native read_still would give what get gives: not for
    // the jpeg decoder, which goes through Python, and not when a memo must be consulted.
    if (!self || self->jpeg || !self->memo.is_none()) return nullptr;
    return self->core.get(kWhere);
}

// Goes straight to get_image for an exact BlobReader; any other reader is called through its
// Python get.
py::object reader_get(py::handle reader, std::int64_t index) {
    if (BlobReader* self = exact_blob_reader(reader)) return get_image(*self, index);
    return reader.attr("get")(index);
}

void reader_close(py::handle reader) {
    if (BlobReader* self = exact_blob_reader(reader)) {
        close_reader(*self);
        return;
    }
    reader.attr("close")();
}

void register_blob_reader(py::module_& m) {
    // Stored so the ENCRYPT_KEY and decode_jpeg set below are looked up through the module at each
    // use.
    g_module = m;
    m.attr("ENCRYPT_KEY") = py::module_::import("velatrix.engine.quillon").attr("ENCRYPT_KEY");
    m.attr("decode_jpeg") = py::module_::import("velatrix.engine.compression").attr("decode_jpeg");
    m.attr("BLOB_MAGIC") = py::bytes(kBlobMagic, sizeof(kBlobMagic));
    m.attr("BLOB_VERSION") = kBlobVersion;
    m.attr("BLOB_HEADER_SIZE") = kBlobHeaderSize;

    // Translates unpack_error into struct.error. Any other exception is not caught here and passes
    // on to the remaining translators.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const unpack_error& e) {
            py::object error = py::module_::import("struct").attr("error");
            PyErr_SetString(error.ptr(), e.what());
        }
    });

    py::class_<BlobReader>(m, "BlobReader",
                           "Random access to the images of one scrambled blob archive.")
        .def(py::init(&make_reader), py::arg("path"), py::arg("key") = "",
             py::arg("thread_count") = 0, py::kw_only(), py::arg("decoder") = "jpeg",
             py::arg("base_offset") = 0, py::arg("file_size") = 0, py::arg("preload") = false)
        .def(
            "_xor_decrypt_range",
            [](const BlobReader& self, py::object file_offset, py::object data) {
                std::int64_t offset = vx::arg_int(file_offset, "_xor_decrypt_range", "file_offset");
                py::bytes bytes = vx::arg_bytes(data, "_xor_decrypt_range", "data");
                std::string out;
                {
                    // The view points into `bytes`, which stays alive for the whole block, so it
                    // remains valid while the GIL is released.
                    std::string_view in = vx::view(bytes);
                    vx::NoGil nogil;
                    out = xor_range(self, offset, in);
                }
                return py::bytes(out);
            },
            py::arg("file_offset"), py::arg("data"))
        .def(
            "get_blob",
            [](BlobReader& self, py::object index) {
                std::int64_t idx = vx::arg_int(index, "get_blob", "index");
                // The archive is read raw with no decoding, and a failure is labelled with the
                // caller's index.
                std::int64_t i = resolve_index(idx, self.header.frame_count);
                std::shared_ptr<BlobArchive> core = self.core.get(kWhere);
                return read_bytes(*core, static_cast<std::size_t>(i), idx);
            },
            py::arg("index"))
        .def(
            "_decode_blob",
            [](BlobReader& self, py::object blob, py::object index) -> py::object {
                py::bytes data = vx::arg_bytes(blob, "_decode_blob", "blob");
                // When no index is given, a decode error is labelled -1.
                std::int64_t label = vx::arg_int(index, "_decode_blob", "index");
                // In the jpeg case the label is unused, because decode_jpeg raises its own errors.
                if (self.jpeg) return call_decode_jpeg(data);
                std::string_view bytes = vx::view(data);
                cv::Mat img;
                {
                    vx::NoGil nogil;
                    img = decode_still(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size(), label);
                }
                return image_to_array(std::move(img));
            },
            py::arg("blob"), py::arg("index") = -1)
        .def(
            "get",
            [](BlobReader& self, py::object index) {
                return get_image(self, vx::arg_int(index, "get", "index"));
            },
            py::arg("index"))
        .def("size", [](const BlobReader& self) { return self.header.frame_count; })
        .def_property_readonly("width", [](const BlobReader& self) { return self.header.width; })
        .def_property_readonly("height", [](const BlobReader& self) { return self.header.height; })
        .def("close", &close_reader)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](BlobReader& self, py::args) { close_reader(self); })
        // The reader's recorded facts, read-only.
        .def_property_readonly("_path", [](const BlobReader& self) { return self.path; })
        .def_property_readonly("_key", [](const BlobReader& self) { return self.key; })
        .def_property_readonly("_base_offset", [](const BlobReader& self) { return self.base_offset; })
        .def_property_readonly("_decoder", [](const BlobReader& self) { return self.decoder; })
        .def_property_readonly("_file_size", [](const BlobReader& self) { return self.archive_end; })
        .def_property_readonly("_frame_count", [](const BlobReader& self) { return self.header.frame_count; })
        .def_property_readonly("_width", [](const BlobReader& self) { return self.header.width; })
        .def_property_readonly("_height", [](const BlobReader& self) { return self.header.height; })
        .def_property_readonly("_quality", [](const BlobReader& self) { return self.header.quality; })
        .def_property_readonly("_data_offset", [](const BlobReader& self) { return self.header.data_offset; })
        .def_property_readonly("_preload_base", [](const BlobReader& self) { return self.preload_base; })
        .def_property_readonly("_decoded_cache", [](const BlobReader& self) { return self.memo; })
        .def_property_readonly("_offsets",
                               [](const BlobReader& self) -> py::object {
                                   // peek does not report a closed reader as an error; a closed
                                   // reader shows its offsets as None.
                                   auto core = self.core.peek();
                                   if (!core) return py::none();
                                   py::tuple out(core->offsets().size());
                                   for (std::size_t i = 0; i < core->offsets().size(); ++i) {
                                       out[i] = py::int_(core->offsets()[i]);
                                   }
                                   return std::move(out);
                               })
        .def_property_readonly("_preloaded",
                               [](const BlobReader& self) -> py::object {
                                   auto core = self.core.peek();
                                   // None when the reader is closed or its archive was never
                                   // preloaded.
                                   if (!core || !core->preloaded()) return py::none();
                                   const auto& data = core->preloaded_data();
                                   return py::bytes(reinterpret_cast<const char*>(data.data()),
                                                    data.size());
                               })
        .def_property_readonly("_file", [](const BlobReader& self) -> py::object {
            // The open descriptor, or None once preloaded or closed.
            auto core = self.core.peek();
            // None once closed, or when the archive no longer keeps its file open.
            if (!core || !core->file_open()) return py::none();
            return py::int_(core->file_descriptor());
        });
}

}  // namespace tessaro
