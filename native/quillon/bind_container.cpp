// The .imx container: module constants, ImxContainer, the writer and the magic tests.
//
// ImxContainer is a plain Python class (no base but object) whose state lives in its
// instance attributes `path`, `_entries` and `_metadata`; every method reads them at call
// time, so a caller that replaces them is heard. The methods are C++ functions.
#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/host_calls.hpp"
#include "quillon/bind_bytes.hpp"
#include "quillon/bindings.hpp"
#include "quillon/container.hpp"
#include "quillon/rawfile.hpp"
#include "common/nogil.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace quillon {

namespace {

// Name of the entry whose bytes, when present, are parsed as JSON into `_metadata` by
// container_init.
const char* const kManifestName = "manifest.json";

// The four magic bytes as a Python bytes object, used for the module constants and, through repr,
// in the bad-magic message.
py::bytes magic_bytes(const std::array<std::uint8_t, 4>& magic) {
    return py::bytes(reinterpret_cast<const char*>(magic.data()), magic.size());
}

std::string old_format_message(const std::string& path) {
    return std::string("This model uses an outdated container format (IMX v1). Please upgrade:") +
           vx::kUpgradeInstructions + path;
}

// The bytes of (offset, size) that the file holds: never more than the file, whatever
// the table claims.
py::bytes read_range(const std::string& path, std::uint64_t offset, std::uint64_t size) {
    // The GIL is released twice: new_bytes needs it to allocate the bytes object, so the open and
    // the read sit on either side of that allocation.
    RawFile file;
    std::uint64_t avail = 0;
    {
        vx::NoGil release;
        file = RawFile::open_read(path);
        avail = bytes_in_file(file.size(), offset, size);
    }
    py::bytes out = new_bytes(static_cast<std::size_t>(avail));
    std::size_t got = 0;
    {
        vx::NoGil release;
        // writable is used only on `out`, which was just made here and is not yet shared.
        got = file.pread(writable(out), static_cast<std::size_t>(avail), offset);
        file.close();
    }
    // A pread that returns fewer than `avail` bytes yields a bytes object of only the bytes read.
    return shrink(std::move(out), got);
}

// Reads `path` at call time and accepts only an exact str; a str subclass raises TypeError here
// even if `__init__` accepted it.
std::string path_attr(py::handle self) {
    py::object path = self.attr("path");
    if (!PyUnicode_CheckExact(path.ptr()))
        throw py::type_error(std::string("ImxContainer.path must be str, not ") + Py_TYPE(path.ptr())->tp_name);
    return vx::arg_path(path, "ImxContainer", "path");
}

// PyLong_AsUnsignedLongLong returns all ones both for that value and on error, so PyErr_Occurred
// tells them apart; a negative number or one past 64 bits leaves a Python error that is rethrown.
std::uint64_t as_u64(py::handle v) {
    unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

// The stored (offset, size) pair of `name`, or the container's KeyError.
py::object lookup_entry(py::handle self, py::handle name) {
    // PyObject_GetItem lets `_entries` be any mapping; only its KeyError becomes the container's
    // own error, and any other exception propagates.
    py::object entries = self.attr("_entries");
    PyObject* pair = PyObject_GetItem(entries.ptr(), name.ptr());
    if (pair) return py::reinterpret_steal<py::object>(pair);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    py::str text = py::str("File not found in IMX container: ") + py::repr(name);
    vx::raise_key_error(text);
}

// The stored pair is indexed with 0 and 1, so any subscriptable pair a caller puts in `_entries`
// works.
py::bytes read_entry(py::handle self, py::handle name) {
    py::object pair = lookup_entry(self, name);
    std::uint64_t offset = as_u64(pair[py::int_(0)]);
    std::uint64_t size = as_u64(pair[py::int_(1)]);
    return read_range(path_attr(self), offset, size);
}

// Strict decoding: a name that is not valid UTF-8 raises UnicodeDecodeError.
py::str decode_name(const std::string& raw) {
    PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Stores the argument object itself as `path`, not the converted string, and sets `_entries` and
// `_metadata` before parsing so every attribute a method reads exists from the start.
void container_init(py::object self, py::object path_obj) {
    std::string path = vx::arg_path(path_obj, "ImxContainer", "path");
    self.attr("path") = path_obj;
    py::dict entries;
    self.attr("_entries") = entries;
    self.attr("_metadata") = py::none();

    // The file is opened, its table parsed and the file closed with the GIL released; the Python
    // objects are built only after the GIL is back.
    Table table;
    {
        vx::NoGil release;
        RawFile file = RawFile::open_read(path);
        FileSource source(file);
        table = parse_table(source);
        file.close();
    }
    // Only too_small, old_magic and bad_magic stop before any entry is recorded; a truncated table
    // falls through so the records before the cut are decoded first.
    switch (table.fault) {
        case TableFault::too_small:
            throw std::runtime_error("File too small to be an IMX container");
        case TableFault::old_magic:
            throw std::runtime_error(old_format_message(path));
        case TableFault::bad_magic: {
            // The message is built as a Python str from the repr of the magic bytes, so it is
            // raised with PyErr_SetObject rather than through a C++ string.
            py::str text = py::str("Not an IMX file: bad magic ") + py::repr(magic_bytes(table.magic));
            PyErr_SetObject(PyExc_RuntimeError, text.ptr());
            throw py::error_already_set();
        }
        default:
            break;
    }
    // Names are decoded in table order, so a bad name before the cut is reported first.
    for (const auto& rec : table.records)
        entries[decode_name(rec.name)] = py::make_tuple(rec.offset, rec.size);
    // On a cut table, a partial name that is not valid UTF-8 raises UnicodeDecodeError first;
    // otherwise struct.error reports the byte count the next read needed.
    if (table.fault == TableFault::truncated) {
        if (table.has_partial_name) decode_name(table.partial_name);
        vx::raise_struct_error("unpack requires a buffer of " + std::to_string(table.needed) + " bytes");
    }

    // The manifest is read through read_entry, so it is capped by the file like any entry;
    // json.loads accepts the bytes, and whatever JSON value results is stored unchecked.
    py::str manifest(kManifestName);
    if (entries.contains(manifest)) {
        py::bytes raw = read_entry(self, manifest);
        self.attr("_metadata") = py::module_::import("json").attr("loads")(raw);
    }
}

py::bytes container_read_file(py::object self, py::object name) {
    vx::arg_str(name, "read_file", "name");
    return read_entry(self, name);
}

py::object container_get_entry(py::object self, py::object name) {
    vx::arg_str(name, "get_entry", "name");
    return lookup_entry(self, name);
}

bool container_has_file(py::object self, py::object name) {
    vx::arg_str(name, "has_file", "name");
    // On the dict, membership tests keys, that is, entry names.
    int has = PySequence_Contains(self.attr("_entries").ptr(), name.ptr());
    if (has < 0) throw py::error_already_set();
    return has == 1;
}

py::list container_list_files(py::object self) {
    // Listing a dict gives its keys in insertion order, which is table order; a duplicate name
    // keeps its first position but takes the last record's pair.
    PyObject* names = PySequence_List(self.attr("_entries").ptr());
    if (!names) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(names);
}

py::list container_find_files(py::object self, py::object pattern) {
    vx::arg_str(pattern, "find_files", "pattern");
    // The host's shell-style matching, case-sensitive on every platform.
    py::object match = py::module_::import("fnmatch").attr("fnmatchcase");
    py::list found;
    for (py::handle name : self.attr("_entries"))
        if (vx::arg_truth(match(name, pattern))) found.append(name);
    return found;
}

// The version key is looked up eagerly as the default. For example, {"version": 3} gives
// get("format_version", 3) = 3, and {"format_version": 2.9} gives 2. A stored None is returned as
// is.
py::object container_format_version(py::object self) {
    py::object md = self.attr("_metadata");
    if (md.is_none()) return py::int_(0);
    py::object get = md.attr("get");
    py::object value = get("format_version", get("version", 1));
    if (value.is_none()) return value;
    PyObject* v = value.ptr();
    // int, float and bool pass at once; str and bytes are refused before the numbers.Number check,
    // which admits types such as Decimal or Fraction.
    bool number = PyLong_Check(v) || PyFloat_Check(v);
    if (!number && !PyUnicode_Check(v) && !PyBytes_Check(v)) {
        int is = PyObject_IsInstance(v, py::module_::import("numbers").attr("Number").ptr());
        if (is < 0) throw py::error_already_set();
        number = is == 1;
    }
    if (!number)
        throw py::type_error(std::string("format_version must be a number, not ") + Py_TYPE(v)->tp_name);
    PyObject* as_int = PyNumber_Long(v);  // a float is cut toward zero; true gives 1
    if (!as_int) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(as_int);
}

bool container_has_metadata(py::object self) { return !self.attr("_metadata").is_none(); }

py::object container_metadata(py::object self) {
    py::object md = self.attr("_metadata");
    // Returns the dict object itself, so a caller's changes to it are seen by format_version.
    if (md.is_none() || PyDict_Check(md.ptr())) return md;  // the stored object itself
    throw py::type_error(std::string("IMX manifest must be a JSON object, not ") + Py_TYPE(md.ptr())->tp_name);
}

// The path is converted while the GIL is held; the open and read run without it. A file shorter
// than four bytes gives false.
bool magic_test(py::object path_obj, const char* where) {
    std::string path = vx::arg_path(path_obj, where, "path");
    vx::NoGil release;
    try {
        RawFile file = RawFile::open_read(path);
        std::uint8_t head[4];
        std::size_t got = file.read(head, sizeof head);
        // Compares with kImxMagic only, so a v1 file gives false.
        return got == sizeof head && std::equal(head, head + 4, kImxMagic.begin());
    } catch (const vx::os_error&) {
        return false;  // missing, unreadable or a directory: simply not a container
    }
}

// A buffer export keeps a bytearray from being resized while the GIL is released.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// Raises the host's struct.error for a count or length that does not fit the `<H` format.
void raise_pack_error(const char* format, py::handle value) {
    // The host's own packing error, with its own wording; it always raises here.
    py::module_::import("struct").attr("pack")(format, value);
    throw std::logic_error("struct.pack accepted an out-of-range value");
}

// All Python work is done first: snapshot the items, check the count, encode every name, export
// every value's buffer, check name lengths. Only then is the GIL released for the write.
void write_imx_v2_container(py::object output_obj, py::object files_obj) {
    const char* where = "write_imx_v2_container";
    std::string output_path = vx::arg_path(output_obj, where, "output_path");
    py::dict files = vx::arg_dict(files_obj, where, "files");

    // A snapshot: encoding a name runs Python code that could change the dictionary.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(files.ptr()));
    if (!items) throw py::error_already_set();
    const std::size_t count = items.size();
    if (count > kMaxCount) raise_pack_error("<H", py::int_(count));

    std::vector<py::bytes> names;
    names.reserve(count);
    for (py::handle item : items) {
        // A name needs an `encode` method: bytes keys raise AttributeError, and an override that
        // returns a non-bytes object raises TypeError.
        py::object encoded = item[py::int_(0)].attr("encode")("utf-8");
        if (!PyBytes_Check(encoded.ptr()))
            throw py::type_error(std::string("entry name encoded to ") + Py_TYPE(encoded.ptr())->tp_name +
                                 ", not bytes");
        // The encoded bytes are kept alive here because the entries' string_views point into them.
        names.push_back(py::reinterpret_borrow<py::bytes>(encoded));
    }

    // Only real byte strings: the table's size must be the count of bytes written.
    std::vector<std::unique_ptr<HeldBuffer>> buffers;
    buffers.reserve(count);
    for (py::handle item : items) {
        py::object value = item[py::int_(1)];
        if (!PyBytes_Check(value.ptr()) && !PyByteArray_Check(value.ptr())) {
            py::str text = py::str(std::string(where) + "() value of entry ") + py::repr(item[py::int_(0)]) +
                           py::str(std::string(" must be bytes or bytearray, not ") + Py_TYPE(value.ptr())->tp_name);
            PyErr_SetObject(PyExc_TypeError, text.ptr());
            throw py::error_already_set();
        }
        auto held = std::make_unique<HeldBuffer>();
        if (PyObject_GetBuffer(value.ptr(), &held->view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        held->held = true;
        buffers.push_back(std::move(held));
    }

    // Each view points into a Python object held by `names` or `buffers`, both of which outlive
    // write_container.
    std::vector<EntryView> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t len = size_of(names[i]);
        if (len > kMaxNameLen) raise_pack_error("<H", py::int_(len));
        entries[i].name = std::string_view(reinterpret_cast<const char*>(data_of(names[i])), len);
        entries[i].data = static_cast<const std::uint8_t*>(buffers[i]->view.buf);
        entries[i].size = static_cast<std::size_t>(buffers[i]->view.len);
    }

    // Declared after `buffers`, so on return the GIL is taken back before PyBuffer_Release runs in
    // the buffers' destructors.
    vx::NoGil release;
    write_container(output_path, entries);
}

// Binds a C++ function as a method of a plain Python class.
template <class F, class... Extra>
void add_method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
    // is_method(cls) makes the instance the first argument, the `self` each container function
    // takes.
    cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

template <class F>
void add_property(py::object& cls, const char* name, F&& f, const char* doc) {
    // The setter and deleter are None, so assigning or deleting the attribute raises
    // AttributeError.
    py::cpp_function getter(std::forward<F>(f), py::name(name));
    cls.attr(name) = py::module_::import("builtins").attr("property")(getter, py::none(), py::none(), doc);
}

}  // namespace

void register_container(py::module_& m) {
    m.attr("IMX_MAGIC") = magic_bytes(kImxMagic);
    m.attr("IMX_VERSION") = py::int_(kImxVersion);
    m.attr("_OLD_IMX_V1_MAGIC") = magic_bytes(kOldImxV1Magic);

    // The class is made by calling `type` with no bases; `__module__` makes its repr and qualified
    // name point to this module.
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = "Read-only view of one .imx container: entry names, byte ranges, entry bytes "
                    "and the parsed manifest. Holds no open file.";
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "ImxContainer", py::tuple(), ns);

    // pybind11 treats a function named "__init__" as the constructor of one of its own
    // classes; under the class's name it is a plain method.
    cls.attr("__init__") = py::cpp_function(&container_init, py::name("ImxContainer"), py::is_method(cls),
                                            py::arg("path"));
    add_method(cls, "read_file", &container_read_file, py::arg("name"),
               "The bytes of entry `name` (fewer when the file ends inside its range).");
    add_method(cls, "get_entry", &container_get_entry, py::arg("name"),
               "The stored (data_offset, data_size) of entry `name`.");
    add_method(cls, "has_file", &container_has_file, py::arg("name"));
    add_method(cls, "list_files", &container_list_files, "All entry names in table order.");
    add_method(cls, "find_files", &container_find_files, py::arg("pattern"),
               "Entry names, in table order, that match a shell-style pattern (case-sensitive).");
    add_property(cls, "format_version", &container_format_version,
                 "Manifest format_version, else version, else 1; 0 without a manifest.");
    add_property(cls, "has_metadata", &container_has_metadata, "Whether the container has a manifest.");
    add_property(cls, "metadata", &container_metadata, "The stored manifest dictionary itself, or None.");
    m.attr("ImxContainer") = cls;

    m.def("write_imx_v2_container", &write_imx_v2_container, py::arg("output_path"), py::arg("files"),
          "Writes a version-2 container of the entries of `files` (name -> bytes) in order.");
    // is_imx_file and is_imx_v2_file run the same test and differ only in the name used in
    // argument errors.
    m.def("is_imx_file", [](py::object path) { return magic_test(path, "is_imx_file"); }, py::arg("path"),
          "Whether the file begins with IMX_MAGIC; false when it cannot be read.");
    m.def("is_imx_v2_file", [](py::object path) { return magic_test(path, "is_imx_v2_file"); },
          py::arg("path"), "Whether the file begins with IMX_MAGIC; false when it cannot be read.");
}

}  // namespace quillon
