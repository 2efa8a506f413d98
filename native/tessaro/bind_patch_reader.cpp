// PatchReader: lip frames rebuilt from a face-crop base and a mouth patch pasted over
// one fixed box, over the "feature-first" flat index frame * clusters + cluster.
#include "common/args.hpp"
#include "common/nogil.hpp"
#include "common/on_failure.hpp"
#include "tessaro/archive_format.hpp"
#include "tessaro/bindings.hpp"
#include "tessaro/image_decode.hpp"
#include "tessaro/patch_paste.hpp"

#include <cxxabi.h>
#include <pybind11/numpy.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace py = pybind11;

namespace tessaro {
namespace {

constexpr const char* kWhere = "PatchReader";

struct PatchReader {
    py::tuple crop_bbox;
    CropBox box;
    std::int64_t num_source_frames = 0;
    std::int64_t num_clusters = 0;
    std::int64_t total = 0;
    py::object base_reader = py::none();
    py::object patches_reader = py::none();
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Guarded by cache_mutex and written with the GIL held; close() resets them without
    // the lock, hence the atomic index.
    std::atomic<std::int64_t> cached_idx{-1};
    py::object cached_base = py::none();
    // The pixels of cached_base when a plain archive decoded it (empty otherwise), so
    // that a lip frame is rebuilt over them without the GIL. The Mat is read (a shared
    // copy taken) and written only under cache_mutex. close() leaves it: the index no
    // longer names it.
    cv::Mat cached_pixels;
    std::mutex cache_mutex;
    bool closed = false;

    ~PatchReader();
};

void close_patch_reader(PatchReader& self) {
    self.closed = true;
    py::object base = self.base_reader;
    py::object patches = self.patches_reader;
    if (!base.is_none()) {
        self.base_reader = py::none();
        reader_close(base);
    }
    if (!patches.is_none()) {
        self.patches_reader = py::none();
        reader_close(patches);
    }
    self.cached_base = py::none();
    self.cached_idx = -1;
}

PatchReader::~PatchReader() {
    try {
        close_patch_reader(*this);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("PatchReader.__del__");
    } catch (abi::__forced_unwind&) {
        vx::park_thread();  // a destructor cannot let the interpreter's unwind through
    } catch (...) {
    }
}

// int() of a metadata count; a one-element array (as .npz files store them) counts as
// its element.
std::int64_t meta_count(py::handle value, const char* field) {
    py::object v = py::reinterpret_borrow<py::object>(value);
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    if (py::isinstance(v, ndarray) && v.attr("size").cast<py::ssize_t>() == 1) {
        v = v.attr("reshape")(py::tuple());
    }
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
    if (!as_int) throw py::error_already_set();
    long long n = PyLong_AsLongLong(as_int.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n < 0) {
        vx::raise_value_error(std::string(field) + " must be non-negative, got " +
                              std::to_string(n));
    }
    return n;
}

// The box must be four integers with 0 <= x1 <= x2 and 0 <= y1 <= y2: a bad box would
// otherwise paste from the wrong edge.
CropBox meta_box(const py::tuple& values) {
    auto refuse = [&]() {
        vx::raise_value_error(
            "crop_bbox must be four integers (x1, y1, x2, y2) with 0 <= x1 <= x2 and "
            "0 <= y1 <= y2, got " + py::repr(values).cast<std::string>());
    };
    if (values.size() != 4) refuse();
    std::int64_t v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        PyObject* item = values[i].ptr();
        if (!PyIndex_Check(item) || PyBool_Check(item)) refuse();
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(item));
        if (!as_int) throw py::error_already_set();
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (overflow != 0) refuse();
        v[i] = n;
    }
    CropBox box{v[0], v[1], v[2], v[3]};
    if (!box_is_valid(box)) refuse();
    return box;
}

// The three metadata values: item lookups on a dict, else the arrays of an .npz archive
// given as bytes or as a path, read with NumPy's own loader with pickles refused.
void read_meta(PatchReader& self, py::handle meta) {
    py::object bbox, frames, clusters;
    if (PyDict_Check(meta.ptr())) {
        bbox = meta[py::str("crop_bbox")];
        frames = meta[py::str("num_source_frames")];
        clusters = meta[py::str("num_clusters")];
    } else {
        py::object np = py::module_::import("numpy");
        py::object source = py::reinterpret_borrow<py::object>(meta);
        if (PyBytes_Check(meta.ptr())) source = py::module_::import("io").attr("BytesIO")(meta);
        py::object archive = np.attr("load")(source, py::arg("allow_pickle") = false);
        vx::on_failure(
            [&] {
                bbox = archive[py::str("crop_bbox")];
                frames = archive[py::str("num_source_frames")];
                clusters = archive[py::str("num_clusters")];
            },
            [&] {
                if (py::hasattr(archive, "close")) archive.attr("close")();
                throw;
            });
        if (py::hasattr(archive, "close")) archive.attr("close")();
    }
    PyObject* as_tuple = PySequence_Tuple(bbox.ptr());
    if (!as_tuple) throw py::error_already_set();
    self.crop_bbox = py::reinterpret_steal<py::tuple>(as_tuple);
    self.box = meta_box(self.crop_bbox);
    self.num_source_frames = meta_count(frames, "num_source_frames");
    self.num_clusters = meta_count(clusters, "num_clusters");
    if (__builtin_mul_overflow(self.num_source_frames, self.num_clusters, &self.total)) {
        throw std::overflow_error("num_source_frames * num_clusters is too large");
    }
}

std::unique_ptr<PatchReader> make_patch_reader(py::object bases_path, py::object patches_path,
                                               py::object meta, py::object decode_fn,
                                               py::object bases_offset, py::object bases_size,
                                               py::object patches_offset,
                                               py::object patches_size, py::object preload) {
    vx::arg_str(bases_path, kWhere, "bases_path");
    vx::arg_str(patches_path, kWhere, "patches_path");
    vx::arg_str(decode_fn, kWhere, "decode_fn");
    std::int64_t b_off = vx::arg_int(bases_offset, kWhere, "bases_offset");
    std::int64_t b_size = vx::arg_int(bases_size, kWhere, "bases_size");
    std::int64_t p_off = vx::arg_int(patches_offset, kWhere, "patches_offset");
    std::int64_t p_size = vx::arg_int(patches_size, kWhere, "patches_size");
    bool want_preload = vx::arg_truth(preload);

    auto self = std::make_unique<PatchReader>();
    read_meta(*self, meta);

    py::object blob_reader = py::module_::import("velatrix.engine.tessaro").attr("BlobReader");
    self->base_reader = blob_reader(bases_path, py::arg("decoder") = decode_fn,
                                    py::arg("base_offset") = b_off, py::arg("file_size") = b_size,
                                    py::arg("preload") = want_preload);
    // A failure here leaves the bases reader to the half-built reader's destructor,
    // which closes it.
    self->patches_reader = blob_reader(patches_path, py::arg("decoder") = decode_fn,
                                       py::arg("base_offset") = p_off,
                                       py::arg("file_size") = p_size,
                                       py::arg("preload") = want_preload);
    self->width = self->base_reader.attr("width").cast<std::int64_t>();
    self->height = self->base_reader.attr("height").cast<std::int64_t>();
    return self;
}

[[noreturn]] void raise_closed() { throw std::runtime_error("PatchReader is closed"); }

// A new C-contiguous uint8 copy of a base image; a large copy runs without the GIL.
py::array_t<std::uint8_t> copy_image(py::handle image) {
    using Contig = py::array_t<std::uint8_t, py::array::c_style>;
    if (py::isinstance<Contig>(image)) {
        Contig src = py::reinterpret_borrow<Contig>(image);
        std::vector<py::ssize_t> shape(src.shape(), src.shape() + src.ndim());
        Contig out(shape);
        const std::uint8_t* from = src.data();
        std::uint8_t* to = out.mutable_data();
        const auto bytes = static_cast<std::size_t>(src.nbytes());
        {
            vx::ReleaseForBytes nogil(bytes);
            std::memcpy(to, from, bytes);
        }
        return out;  // converts to the result type: needs the GIL
    }
    py::object copied = py::module_::import("numpy").attr("array")(image, py::arg("copy") = true,
                                                                     py::arg("order") = "C");
    return py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(copied);
}

std::string shape_text(const py::array& a) {
    std::string out = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i) out += ", ";
        out += std::to_string(a.shape(i));
    }
    if (a.ndim() == 1) out += ",";
    return out + ")";
}

// The refusal of a patch of another shape than its box's region.
[[noreturn]] void raise_misfit(const std::string& patch_shape, const Region& region, std::int64_t channels) {
    vx::raise_value_error("patch of shape " + patch_shape + " does not fit the crop_bbox region of shape (" +
                          std::to_string(region.height) + ", " + std::to_string(region.width) + ", " +
                          std::to_string(channels) + ")");
}

// Caches `base` as the base of `frame`, with its pixels when a plain archive decoded it
// (empty otherwise). The caller holds cache_mutex and the GIL; a closed reader keeps none.
void keep_base(PatchReader& self, py::object base, cv::Mat pixels, std::int64_t frame) {
    if (self.closed) return;
    self.cached_base = std::move(base);
    self.cached_pixels = std::move(pixels);
    self.cached_idx = frame;
}

// Copies `patch` over the box of `result`. The patch must have exactly the shape of the
// box's region, cut at the image's right and bottom edges.
void paste_patch(const PatchReader& self, py::array_t<std::uint8_t>& result, py::handle patch) {
    using Contig = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
    Contig src = Contig::ensure(patch);
    if (!src) {
        PyErr_Clear();
        vx::raise_value_error("patch is not an image array");
    }
    if (result.ndim() != 3) {
        vx::raise_value_error("base image of shape " + shape_text(result) +
                              " cannot take a patch");
    }
    Region region = clip_box(self.box, result.shape(1), result.shape(0));
    const py::ssize_t channels = result.shape(2);
    if (src.ndim() != 3 || src.shape(0) != region.height || src.shape(1) != region.width ||
        src.shape(2) != channels) {
        raise_misfit(shape_text(src), region, channels);
    }
    std::uint8_t* dst = result.mutable_data();
    const std::uint8_t* from = src.data();
    const std::int64_t dst_stride = result.strides(0);
    const std::int64_t src_stride = src.strides(0);
    {
        vx::ReleaseForBytes nogil(static_cast<std::size_t>(region.height * region.width * channels));
        paste_region(dst, dst_stride, from, src_stride, region, channels);
    }
}

// A lip frame whose base and patch both come from plain archives, rebuilt in one
// stretch without the GIL: the base's read and decode (unless cached), its copy, the
// patch's read and decode and the paste. With many streams in one process every
// taking back of the GIL may wait behind the other threads, and the way through Python
// objects took it back three times. Null for other readers, or a patch index past the
// archive, which the way by objects answers with its own error.
std::optional<py::object> rebuild_natively(PatchReader& self, py::handle bases, std::int64_t frame,
                                           std::int64_t cluster) {
    std::shared_ptr<BlobArchive> base_archive = plain_archive(bases);
    if (!base_archive) return std::nullopt;
    py::object patches = self.patches_reader;
    std::shared_ptr<BlobArchive> patch_archive = patches.is_none() ? nullptr : plain_archive(patches);
    if (!patch_archive) return std::nullopt;
    const auto at = static_cast<std::size_t>(resolve_index(frame, base_archive->header().frame_count));
    const std::int64_t patch_index = frame * (self.num_clusters - 1) + (cluster - 1);
    if (patch_index >= patch_archive->header().frame_count) return std::nullopt;

    cv::Mat decoded, lip, patch;
    Region region;
    std::exception_ptr patch_failure;
    {
        vx::NoGil nogil;
        // Only the look-up holds the cache lock: a batch's workers rebuild lip frames of
        // one reader side by side, and a base decoded here is kept afterwards.
        cv::Mat base;
        {
            std::lock_guard<std::mutex> lock(self.cache_mutex);
            if (self.cached_idx == frame) base = self.cached_pixels;
        }
        if (base.empty()) base = decoded = read_still(*base_archive, at, frame);
        lip = base.clone();
        // As by objects, a base read well is cached even when its patch then fails.
        vx::on_failure([&] { patch = read_still(*patch_archive, static_cast<std::size_t>(patch_index), patch_index); },
                       [&] { patch_failure = std::current_exception(); });
        region = clip_box(self.box, lip.cols, lip.rows);
        if (!patch_failure && patch.rows == region.height && patch.cols == region.width)
            paste_region(lip.data, static_cast<std::int64_t>(lip.step[0]), patch.data,
                         static_cast<std::int64_t>(patch.step[0]), region, lip.channels());
    }
    if (!decoded.empty()) {
        auto lock = vx::lock_nogil(self.cache_mutex);
        cv::Mat pixels = decoded;  // shares the pixels of the array made of it
        keep_base(self, image_to_array(std::move(decoded)), std::move(pixels), frame);
    }
    if (patch_failure) std::rethrow_exception(patch_failure);
    if (patch.rows != region.height || patch.cols != region.width) {
        raise_misfit("(" + std::to_string(patch.rows) + ", " + std::to_string(patch.cols) + ", 3)", region,
                     lip.channels());
    }
    return py::object(image_to_array(std::move(lip)));
}

py::object get_frame(PatchReader& self, std::int64_t index) {
    const std::int64_t i = resolve_index(index, self.total);
    const std::int64_t frame = i / self.num_clusters;
    const std::int64_t cluster = i % self.num_clusters;
    if (self.closed) raise_closed();
    py::object bases = self.base_reader;
    if (bases.is_none()) raise_closed();
    if (cluster != 0) {
        if (auto lip = rebuild_natively(self, bases, frame, cluster)) return std::move(*lip);
    }

    py::array_t<std::uint8_t> result;
    {
        // A plain archive reader is read and decoded without the GIL, before the cache
        // lock is taken, so that concurrent reads of one reader decode side by side. Any
        // other reader is asked through Python under the lock, once the GIL is back.
        cv::Mat decoded;
        if (std::shared_ptr<BlobArchive> archive = plain_archive(bases)) {
            const auto at = static_cast<std::size_t>(
                resolve_index(frame, archive->header().frame_count));
            vx::NoGil nogil;
            if (cluster == 0 || self.cached_idx != frame) decoded = read_still(*archive, at, frame);
        }
        auto lock = vx::lock_nogil(self.cache_mutex);
        py::object base;
        cv::Mat pixels;  // of a base decoded here, for the cache
        if (!decoded.empty()) {
            pixels = decoded;
            base = image_to_array(std::move(decoded));
        } else if (cluster != 0 && self.cached_idx == frame && !self.cached_base.is_none()) {
            base = self.cached_base;
            pixels = self.cached_pixels;
        } else {
            base = reader_get(bases, frame);
        }
        keep_base(self, base, std::move(pixels), frame);
        if (cluster == 0) return base;
        result = copy_image(base);
    }
    py::object patches = self.patches_reader;
    if (patches.is_none()) raise_closed();
    py::object patch = reader_get(patches, frame * (self.num_clusters - 1) + (cluster - 1));
    paste_patch(self, result, patch);
    return std::move(result);
}

}  // namespace

void register_patch_reader(py::module_& m) {
    py::class_<PatchReader>(m, "PatchReader",
                            "Lip frames of one video: a face-crop base per source frame, with "
                            "the cluster's mouth patch pasted over crop_bbox.")
        .def(py::init(&make_patch_reader), py::arg("bases_path"), py::arg("patches_path"),
             py::arg("meta"), py::arg("decode_fn") = "webp", py::kw_only(),
             py::arg("bases_offset") = 0, py::arg("bases_size") = 0,
             py::arg("patches_offset") = 0, py::arg("patches_size") = 0,
             py::arg("preload") = false)
        .def(
            "get",
            [](PatchReader& self, py::object index) {
                return get_frame(self, vx::arg_int(index, "get", "index"));
            },
            py::arg("index"))
        .def("size", [](const PatchReader& self) { return self.total; })
        .def_property_readonly("width", [](const PatchReader& self) { return self.width; })
        .def_property_readonly("height", [](const PatchReader& self) { return self.height; })
        .def("close", &close_patch_reader)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PatchReader& self, py::args) { close_patch_reader(self); })
        .def_property_readonly("_crop_bbox", [](const PatchReader& self) { return self.crop_bbox; })
        .def_property_readonly("_num_source_frames",
                               [](const PatchReader& self) { return self.num_source_frames; })
        .def_property_readonly("_num_clusters",
                               [](const PatchReader& self) { return self.num_clusters; })
        .def_property(
            "_base_reader", [](const PatchReader& self) { return self.base_reader; },
            [](PatchReader& self, py::object reader) { self.base_reader = std::move(reader); })
        .def_property(
            "_tessaro", [](const PatchReader& self) { return self.patches_reader; },
            [](PatchReader& self, py::object reader) { self.patches_reader = std::move(reader); })
        .def_property_readonly("_width", [](const PatchReader& self) { return self.width; })
        .def_property_readonly("_height", [](const PatchReader& self) { return self.height; })
        .def_property_readonly("_cached_base_idx",
                               [](const PatchReader& self) { return self.cached_idx.load(); })
        .def_property_readonly("_cached_base",
                               [](const PatchReader& self) { return self.cached_base; });
}

}  // namespace tessaro
