#include "h5reader/h5file.hpp"

#include "common/errors.hpp"
#include "h5/limits.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>


namespace vx {
namespace h5 {

namespace {

constexpr std::size_t kMaxAttributeBytes = std::size_t(64) << 20;
// Holds one element of any variable-length type, stored (16 bytes) or in memory.
constexpr std::size_t kConversionBufferBytes = 256;
constexpr std::size_t kMaxChunkCacheBytes = std::size_t(1) << 30;

void quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

herr_t innermost(unsigned, const H5E_error2_t* err, void* data) {
    if (err->desc && *err->desc) *static_cast<std::string*>(data) = err->desc;
    return 0;
}

// The library's innermost description of its last failure, which is then cleared.
std::string failure_description() {
    std::string desc;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, &innermost, &desc);
    H5Eclear2(H5E_DEFAULT);
    return desc;
}

// "<what> (<the library's innermost description>)", as the library words it.
std::string library_text(const std::string& what) {
    const std::string desc = failure_description();
    return desc.empty() ? what : what + " (" + desc + ")";
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(library_text(what)); }

Handle check(hid_t id, Handle::Closer closer, const char* what) {
    if (id < 0) fail(what);
    return Handle(id, closer);
}

// The 64-bit memory type that holds every value of an integer type unchanged: HDF5
// would clamp an unsigned value beyond int64's range.
hid_t wide_integer_type(hid_t type) {
    return H5Tget_sign(type) == H5T_SGN_NONE ? H5T_NATIVE_UINT64 : H5T_NATIVE_INT64;
}

std::size_t element_count(hid_t space) {
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (n < 0) fail("Unable to read dataspace");
    return static_cast<std::size_t>(n);
}

void check_stored(hid_t dataset, std::size_t elements, std::size_t element_bytes,
                  const std::string& name) {
    // A dataset that claims more elements than its stored bytes could hold is refused
    // before anything is read or allocated. The storage size is the dataset header's
    // own claim: the file's size bounds it.
    const double claimed = double(elements) * double(element_bytes);
    double stored = double(H5Dget_storage_size(dataset));
    const hid_t file = H5Iget_file_id(dataset);
    hsize_t file_size = 0;
    if (file < 0 || H5Fget_filesize(file, &file_size) < 0) file_size = 0;
    if (file >= 0) H5Fclose(file);
    stored = std::min(stored, double(file_size));
    if (claimed > stored * kMaxPackRatio + double(kSlackBytes))
        throw std::runtime_error("dataset '" + name + "' claims more data than the file holds");
}

void* vlen_alloc(std::size_t size, void* info) {
    auto* a = static_cast<ByteStrings::VlenAlloc*>(info);
    a->size = size;
    a->called = true;
    return std::malloc(size ? size : 1);
}

void vlen_free(void* p, void*) { std::free(p); }

std::atomic<unsigned long> g_image_serial{0};

}  // namespace

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        reset();
        id_ = other.id_;
        closer_ = other.closer_;
        other.id_ = -1;
    }
    return *this;
}

void Handle::reset() {
    if (id_ >= 0 && closer_) closer_(id_);
    id_ = -1;
}

File File::open_image(const void* data, std::size_t size) {
    quiet();
    Handle fapl = check(H5Pcreate(H5P_FILE_ACCESS), &H5Pclose, "Unable to create property list");
    if (H5Pset_fapl_core(fapl.get(), 1 << 16, false) < 0) fail("Unable to set file driver");
    if (size > 0 && H5Pset_file_image(fapl.get(), const_cast<void*>(data), size) < 0)
        fail("Unable to set file image");
    // Each image gets a name of its own: HDF5 takes two open files of one name for one file.
    const std::string name = "vx-file-image-" + std::to_string(++g_image_serial);
    hid_t id = H5Fopen(name.c_str(), H5F_ACC_RDONLY, fapl.get());
    if (id < 0) throw open_error(library_text("Unable to open file"));
    return File(Handle(id, &H5Fclose));
}

Numbers File::root_attribute(const std::string& name) const {
    quiet();
    const htri_t exists = H5Aexists(file_.get(), name.c_str());
    if (exists < 0) fail("Unable to open attribute");
    if (exists == 0)
        throw vx::key_error("Can't open attribute (can't locate attribute: '" + name + "')");
    Handle attr = check(H5Aopen(file_.get(), name.c_str(), H5P_DEFAULT), &H5Aclose,
                        "Unable to open attribute");
    Handle type = check(H5Aget_type(attr.get()), &H5Tclose, "Unable to read attribute type");
    Handle space = check(H5Aget_space(attr.get()), &H5Sclose, "Unable to read attribute");
    const std::size_t n = element_count(space.get());
    if (n > kMaxAttributeBytes / sizeof(double))
        throw std::runtime_error("attribute '" + name + "' is too large");
    Numbers out;
    const H5T_class_t cls = H5Tget_class(type.get());
    if (cls == H5T_INTEGER) {
        const hid_t mem = wide_integer_type(type.get());
        out.is_unsigned = mem == H5T_NATIVE_UINT64;
        out.ints.resize(n);
        if (n && H5Aread(attr.get(), mem, out.ints.data()) < 0)
            fail("Unable to read attribute");
    } else if (cls == H5T_FLOAT) {
        out.integral = false;
        out.reals.resize(n);
        if (n && H5Aread(attr.get(), H5T_NATIVE_DOUBLE, out.reals.data()) < 0)
            fail("Unable to read attribute");
    } else {
        throw std::runtime_error("attribute '" + name + "' does not hold numbers");
    }
    return out;
}

Handle File::open_dataset(const std::string& name, hid_t access) const {
    quiet();
    const htri_t exists = H5Lexists(file_.get(), name.c_str(), H5P_DEFAULT);
    if (exists <= 0) {
        H5Eclear2(H5E_DEFAULT);
        throw vx::key_error("Unable to open object (object '" + name + "' doesn't exist)");
    }
    const hid_t id = H5Dopen2(file_.get(), name.c_str(), access);
    if (id >= 0) return Handle(id, &H5Dclose);
    const std::string desc = failure_description();
    // What the library says of the layout HDF5 2.0 writes for filtered chunks when a file
    // is made for the newest library version: name it, so the writer knows what to change.
    if (desc == "bad version number for layout message")
        throw std::runtime_error(
            "dataset '" + name + "' needs a newer data layout than HDF5 " +
            std::to_string(H5_VERS_MAJOR) + "." + std::to_string(H5_VERS_MINOR) +
            " reads (HDF5 2.0's chunk layout, layout message version 5, as h5py writes "
            "compressed or filtered chunks with libver=\"latest\"); write the file with "
            "h5py's default libver");
    throw std::runtime_error(desc.empty() ? "Unable to open object"
                                          : "Unable to open object (" + desc + ")");
}

IntMatrix File::int_matrix(const std::string& name) const {
    Handle dataset = open_dataset(name);
    Handle type = check(H5Dget_type(dataset.get()), &H5Tclose, "Unable to read dataset type");
    Handle space = check(H5Dget_space(dataset.get()), &H5Sclose, "Unable to read dataspace");
    if (H5Tget_class(type.get()) != H5T_INTEGER)
        throw std::runtime_error("dataset '" + name + "' does not hold integers");
    if (H5Sget_simple_extent_ndims(space.get()) != 2)
        throw std::runtime_error("dataset '" + name + "' is not two-dimensional");
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    IntMatrix out;
    out.rows = static_cast<std::size_t>(dims[0]);
    out.cols = static_cast<std::size_t>(dims[1]);
    const std::size_t n = element_count(space.get());
    // A type size of 0 (a damaged header) must not let any element count through.
    check_stored(dataset.get(), n, std::max<std::size_t>(H5Tget_size(type.get()), 1), name);
    const hid_t mem = wide_integer_type(type.get());
    out.is_unsigned = mem == H5T_NATIVE_UINT64;
    out.values.resize(n);
    if (n && H5Dread(dataset.get(), mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.values.data()) < 0)
        fail("Unable to read dataset");
    return out;
}

Handle File::open_for_elements(const std::string& name) const {
    Handle dataset = open_dataset(name);
    Handle create = check(H5Dget_create_plist(dataset.get()), &H5Pclose,
                          "Unable to read dataset properties");
    if (H5Pget_layout(create.get()) != H5D_CHUNKED) return dataset;
    hsize_t dims[H5S_MAX_RANK];
    const int rank = H5Pget_chunk(create.get(), H5S_MAX_RANK, dims);
    if (rank < 0) fail("Unable to read chunk size");
    double bytes = double(kElementBytes);
    for (int d = 0; d < rank; ++d) bytes *= double(dims[d]);
    Handle access = check(H5Pcreate(H5P_DATASET_ACCESS), &H5Pclose,
                          "Unable to create property list");
    std::size_t slots = 0, cache_bytes = 0;
    double w0 = 0;
    if (H5Pget_chunk_cache(access.get(), &slots, &cache_bytes, &w0) < 0)
        fail("Unable to read chunk cache");
    if (bytes <= double(cache_bytes)) return dataset;
    // Reading one element decodes its whole chunk unless the chunk stays cached: a chunk
    // larger than the cache would be decoded again for every element in it. The cache
    // takes memory only for chunks read, and the reader's memory limit bounds those.
    cache_bytes = std::size_t(std::min(bytes, double(kMaxChunkCacheBytes)));
    if (H5Pset_chunk_cache(access.get(), slots, cache_bytes, w0) < 0)
        fail("Unable to set chunk cache");
    dataset.reset();  // a second open of an open dataset would share the first one's cache
    return open_dataset(name, access.get());
}

ByteStrings File::byte_strings(const std::string& name) const {
    Handle dataset = open_for_elements(name);
    Handle type = check(H5Dget_type(dataset.get()), &H5Tclose, "Unable to read dataset type");
    Handle space = check(H5Dget_space(dataset.get()), &H5Sclose, "Unable to read dataspace");
    if (H5Sget_simple_extent_ndims(space.get()) != 1)
        throw std::runtime_error("dataset '" + name + "' is not one-dimensional");
    const std::size_t n = element_count(space.get());
    check_stored(dataset.get(), n, kElementBytes, name);
    const H5T_class_t cls = H5Tget_class(type.get());
    if (cls == H5T_STRING && H5Tis_variable_str(type.get()) > 0) {
        Handle mem = check(H5Tcopy(H5T_C_S1), &H5Tclose, "Unable to create type");
        if (H5Tset_size(mem.get(), H5T_VARIABLE) < 0 ||
            H5Tset_cset(mem.get(), H5Tget_cset(type.get())) < 0)
            fail("Unable to create type");
        return ByteStrings(std::move(dataset), std::move(space), std::move(mem), true, n);
    }
    if (cls == H5T_VLEN) {
        Handle base = check(H5Tget_super(type.get()), &H5Tclose, "Unable to read dataset type");
        if (H5Tget_class(base.get()) == H5T_INTEGER && H5Tget_size(base.get()) == 1) {
            // Read as the stored type itself, signed or not: any conversion to another
            // byte type would change values (signed to unsigned saturates at 0).
            Handle mem = check(H5Tvlen_create(base.get()), &H5Tclose, "Unable to create type");
            return ByteStrings(std::move(dataset), std::move(space), std::move(mem), false, n);
        }
    }
    throw std::runtime_error("dataset '" + name + "' does not hold variable-length bytes");
}

ByteStrings::ByteStrings(Handle dataset, Handle file_space, Handle mem_type, bool is_string,
                         std::size_t count)
    : dataset_(std::move(dataset)),
      file_space_(std::move(file_space)),
      mem_type_(std::move(mem_type)),
      alloc_(std::make_unique<VlenAlloc>()),
      is_string_(is_string),
      count_(count) {
    const hsize_t one = 1;
    mem_space_ = check(H5Screate_simple(1, &one, nullptr), &H5Sclose, "Unable to create dataspace");
    xfer_ = check(H5Pcreate(H5P_DATASET_XFER), &H5Pclose, "Unable to create property list");
    if (H5Pset_vlen_mem_manager(xfer_.get(), &vlen_alloc, alloc_.get(), &vlen_free, nullptr) < 0)
        fail("Unable to set memory manager");
    // The library zeroes its whole conversion buffer (1 MiB by default) at every read: for
    // one element that cost 20 us, however small the element.
    if (H5Pset_buffer(xfer_.get(), kConversionBufferBytes, nullptr, nullptr) < 0)
        fail("Unable to set conversion buffer");
}

std::string ByteStrings::read(std::size_t i) const {
    quiet();
    if (i >= count_) throw std::out_of_range("element index out of range");
    const hsize_t start = i, one = 1;
    if (H5Sselect_hyperslab(file_space_.get(), H5S_SELECT_SET, &start, nullptr, &one, nullptr) < 0)
        fail("Unable to select element");
    *alloc_ = VlenAlloc();
    if (is_string_) {
        char* p = nullptr;
        if (H5Dread(dataset_.get(), mem_type_.get(), mem_space_.get(), file_space_.get(),
                    xfer_.get(), &p) < 0)
            fail("Unable to read dataset");
        std::unique_ptr<char, void (*)(void*)> owned(p, std::free);
        // The library asked for the string's length plus its terminator.
        if (!p || !alloc_->called || alloc_->size == 0) return std::string();
        return std::string(p, alloc_->size - 1);
    }
    hvl_t v{0, nullptr};
    if (H5Dread(dataset_.get(), mem_type_.get(), mem_space_.get(), file_space_.get(),
                xfer_.get(), &v) < 0)
        fail("Unable to read dataset");
    std::unique_ptr<void, void (*)(void*)> owned(v.p, std::free);
    if (!v.p) return std::string();
    return std::string(static_cast<const char*>(v.p), v.len);
}

}  // namespace h5
}  // namespace vx
