// Scrambled data files: ENCRYPT_KEY and the five XOR functions of the module.
#include "common/args.hpp"
#include "quillon/bind_bytes.hpp"
#include "quillon/bindings.hpp"
#include "quillon/rawfile.hpp"
#include "quillon/scramble.hpp"
#include "quillon/scramble_file.hpp"
#include "common/nogil.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace quillon {

namespace {

constexpr const char* kKeyVariable = "VELATRIX_ENCRYPT_KEY";
constexpr const char* kDefaultKey = "velatrix-model-key-2026";
constexpr std::size_t kKeyLength = 23;
// Below this size the XOR takes less time than handing the GIL back and forth.
constexpr std::size_t kReleaseGilFrom = 64 * 1024;

// Kept for the life of the process: read_and_decrypt_file looks the module's
// xor_decrypt_bytes up at call time and compares it with the original.
PyObject* g_module = nullptr;
PyObject* g_xor_function = nullptr;

// The setting is read once, here; its value is never printed, not even in the error.
py::bytes load_key() {
    const char* value = std::getenv(kKeyVariable);
    if (value == nullptr) return py::bytes(kDefaultKey, kKeyLength);
    std::size_t len = std::strlen(value);
    bool ascii = true;
    for (std::size_t i = 0; i < len; ++i) ascii = ascii && static_cast<unsigned char>(value[i]) < 0x80;
    if (len != kKeyLength || !ascii)
        throw std::runtime_error(std::string(kKeyVariable) + " must be exactly " +
                                 std::to_string(kKeyLength) + " ASCII characters");
    return py::bytes(value, len);
}

// The host's own ZeroDivisionError, worded as the host words the operation that divided
// by the key length: floor division for a whole buffer, modulo for a key phase.
[[noreturn]] void raise_zero_division(bool floor_division) {
    py::int_ one(1), zero(0);
    PyObject* r = floor_division ? PyNumber_FloorDivide(one.ptr(), zero.ptr())
                                 : PyNumber_Remainder(one.ptr(), zero.ptr());
    Py_XDECREF(r);
    throw py::error_already_set();
}

// out = data ^ key stream from `phase`, GIL released for large buffers.
void xor_into(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const py::bytes& key,
              std::size_t phase) {
    if (n >= kReleaseGilFrom) {
        vx::NoGil release;
        xor_stream(out, in, n, data_of(key), size_of(key), phase);
    } else {
        xor_stream(out, in, n, data_of(key), size_of(key), phase);
    }
}

py::bytes xor_bytes(const py::bytes& data, const py::bytes& key, std::size_t phase) {
    std::size_t n = size_of(data);
    py::bytes out = new_bytes(n);
    xor_into(writable(out), data_of(data), n, key, phase);
    return out;
}

py::bytes xor_decrypt_bytes(py::object data_obj, py::object key_obj) {
    py::bytes data = vx::arg_bytes(data_obj, "xor_decrypt_bytes", "data");
    py::bytes key = vx::arg_bytes(key_obj, "xor_decrypt_bytes", "key");
    if (size_of(key) == 0) raise_zero_division(true);
    return xor_bytes(data, key, 0);
}

// The whole content of a file, read with the GIL released; the file is closed on return.
py::bytes read_whole_file(const std::string& path) {
    RawFile file;
    std::uint64_t expected = 0;
    {
        vx::NoGil release;
        file = RawFile::open_read(path);
        expected = file.size();
    }
    if (expected > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    py::bytes content = new_bytes(static_cast<std::size_t>(expected));
    std::size_t got = 0;
    std::string rest;  // whatever the file grew by since its size was taken
    {
        vx::NoGil release;
        got = file.read(writable(content), static_cast<std::size_t>(expected));
        if (got == expected) {
            char buf[65536];
            for (std::size_t more; (more = file.read(buf, sizeof buf)) > 0;) rest.append(buf, more);
        }
        file.close();
    }
    if (got < expected) return shrink(std::move(content), got);
    if (!rest.empty()) {
        py::bytes whole = new_bytes(got + rest.size());
        std::memcpy(writable(whole), data_of(content), got);
        std::memcpy(writable(whole) + got, rest.data(), rest.size());
        return whole;
    }
    return content;
}

py::object read_and_decrypt_file(py::object path_obj, py::object key_obj) {
    std::string path = vx::arg_path(path_obj, "read_and_decrypt_file", "path");
    py::bytes key = vx::arg_bytes(key_obj, "read_and_decrypt_file", "key");
    py::bytes content = read_whole_file(path);

    py::object fn = py::reinterpret_steal<py::object>(PyObject_GetAttrString(g_module, "xor_decrypt_bytes"));
    if (!fn) throw py::error_already_set();
    if (fn.ptr() != g_xor_function) return fn(content, key);  // replaced by the caller: honour it

    // The module's own function: unscramble in place, since nobody else holds `content`.
    if (size_of(key) == 0) raise_zero_division(true);
    std::uint8_t* buf = writable(content);
    xor_into(buf, buf, size_of(content), key, 0);
    return std::move(content);
}

void write_xor_encrypted(py::object f, py::object offset_obj, py::object data_obj, py::object key_obj) {
    std::int64_t offset = vx::arg_int(offset_obj, "_write_xor_encrypted", "file_offset");
    py::bytes data = vx::arg_bytes(data_obj, "_write_xor_encrypted", "data");
    py::bytes key = vx::arg_bytes(key_obj, "_write_xor_encrypted", "key");
    std::size_t k = size_of(key);
    if (k == 0) raise_zero_division(false);
    py::bytes out = xor_bytes(data, key, key_phase(offset, k));
    f.attr("write")(out);
}

void streaming_xor_decrypt_file(py::object src_obj, py::object dst_obj, py::object key_obj,
                                py::object chunk_obj) {
    const char* where = "_streaming_xor_decrypt_file";
    std::string src = vx::arg_path(src_obj, where, "src_path");
    std::string dst = vx::arg_path(dst_obj, where, "dst_path");
    py::bytes key = vx::arg_bytes(key_obj, where, "key");
    std::int64_t chunk_size = vx::arg_int(chunk_obj, where, "chunk_size");
    try {
        vx::NoGil release;
        xor_file(src, dst, data_of(key), size_of(key), chunk_size);
    } catch (const empty_key_error&) {
        raise_zero_division(false);
    }
}

}  // namespace

void register_scramble(py::module_& m) {
    py::bytes key = load_key();
    m.attr("ENCRYPT_KEY") = key;

    m.def(
        "is_encrypted_file",
        [](py::object path) {
            vx::arg_pystr(path, "is_encrypted_file", "path");
            py::str suffix(".vxtensor");
            Py_ssize_t hit = PyUnicode_Tailmatch(path.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, +1);
            if (hit < 0) throw py::error_already_set();
            return hit == 1;
        },
        py::arg("path"), "True when the path text ends with \".vxtensor\" (the file need not exist).");
    m.def("xor_decrypt_bytes", &xor_decrypt_bytes, py::arg("data"), py::arg_v("key", key, "ENCRYPT_KEY"),
          "New bytes: data XORed with the repeating key from phase 0 (scrambles and unscrambles).");
    m.def("read_and_decrypt_file", &read_and_decrypt_file, py::arg("path"),
          py::arg_v("key", key, "ENCRYPT_KEY"),
          "The whole file's content, unscrambled from phase 0 with xor_decrypt_bytes.");
    m.def("_write_xor_encrypted", &write_xor_encrypted, py::arg("f"), py::arg("file_offset"),
          py::arg("data"), py::arg("key"),
          "Scrambles data at the key phase of its absolute offset in the output file and hands "
          "it to f.write in one call.");
    m.def("_streaming_xor_decrypt_file", &streaming_xor_decrypt_file, py::arg("src_path"),
          py::arg("dst_path"), py::arg("key"), py::arg("chunk_size") = kDefaultChunkSize,
          "Writes src_path, scrambled from phase 0, to dst_path, one chunk at a time.");

    g_module = m.ptr();
    Py_INCREF(g_module);
    g_xor_function = m.attr("xor_decrypt_bytes").ptr();
    Py_INCREF(g_xor_function);
}

}  // namespace quillon
