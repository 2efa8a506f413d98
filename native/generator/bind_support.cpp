/*
 * Helpers shared by the generator's core and facade: boundary argument tests, type tests for
 * results of methods called by name, integer arithmetic with Python's semantics, and readers of
 * the core's state. The table helpers build on one another: video_table checks that `_framiq` is a
 * dict, then registered_store and first_lip_sync_video look stores up in it. scale_to_output reads
 * `_output_size` at each call, so a setter's change applies to the next frame.
 */
#include "common/args.hpp"
#include "common/image_size.hpp"
#include "common/scaling.hpp"
#include "generator/bindings.hpp"
#include "generator/core_state.hpp"

namespace generator {

// The tests run in this order, thread count first, so the first bad argument reported follows it;
// the returned integer may be of any size.
py::int_ check_video_args(const char* where, py::handle video_name, py::handle video_path,
                          py::handle framiq_path, py::handle avatar_data_path,
                          py::handle thread_count) {
    py::int_ threads = vx::arg_pyint(thread_count, where, "thread_count");
    vx::arg_pystr(video_name, where, "video_name");
    vx::arg_pystr(video_path, where, "video_path");
    // Only an exact str, or what is_bytes_buffer accepts, passes; a str subclass does not.
    if (!PyUnicode_CheckExact(framiq_path.ptr()) && !is_bytes_buffer(framiq_path))
        vx::type_error(where, "framiq_path", "str or io.BytesIO", framiq_path, &PyUnicode_Type);
    vx::arg_pystr(avatar_data_path, where, "avatar_data_path");
    return threads;
}

void def_add_video(py::handle cls, AddVideo add_video) {
    def_method(cls, "add_video", add_video, py::arg("video_name"), py::arg("video_path"), py::arg("framiq_path"),
               py::arg("avatar_data_path"), py::arg("compression_type") = global("CompressionType").attr("JPEG"),
               py::arg("loading_mode") = global("LoadingMode").attr("ASYNC"), py::arg("thread_count") = 0,
               py::kw_only(), py::arg("original_frame_reader") = py::none(), py::arg("avatar_reader") = py::none());
}

py::object int_or_none_result(py::object value, const char* where) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return value;
    try {
        return vx::arg_pyint(value, where, "result");
    } catch (py::type_error&) {
        throw py::type_error(std::string(where) + "() must return int or None, not " +
                             Py_TYPE(value.ptr())->tp_name);
    }
}

py::object text_or_none_result(py::object value, const char* where) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return value;
    throw py::type_error(std::string(where) + "() must return str or None, not " +
                         Py_TYPE(value.ptr())->tp_name);
}

py::object float32_copy(py::handle array) {
    // Looked up once and kept for the life of the process; released so that it is never
    // decremented.
    static PyObject* float32 =
        py::object(py::module_::import("numpy").attr("float32")).release().ptr();
    return array.attr("astype")(py::handle(float32));
}

std::int64_t floor_mod(std::int64_t a, std::int64_t n) {
    std::int64_t r = a % n;
    // C++ % truncates toward zero: -7 % 3 gives -1, which adding n turns into 2, as Python gives.
    return r < 0 ? r + n : r;
}

std::int64_t saturated(const py::int_& value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is also a valid result, so only a set error means the conversion failed.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // For example, 2**70 gives INT64_MAX.
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    return v;
}

std::int64_t floor_mod(const py::int_& a, std::int64_t n) {
    // Python's % of an integer of any size by a positive count: in 0 to n - 1.
    PyObject* r = PyNumber_Remainder(a.ptr(), py::int_(n).ptr());
    if (!r) throw py::error_already_set();
    // The remainder lies in [0, n) with n an int64, so it fits.
    std::int64_t result = PyLong_AsLongLong(r);
    Py_DECREF(r);
    return result;
}

py::dict video_table(py::handle core) {
    py::object table = state::video_table_attr(core);
    if (!PyDict_Check(table.ptr())) vx::type_error(state::kVideoTable, state::kVideoTable, "dict", table);
    return py::reinterpret_borrow<py::dict>(table);
}

py::object registered_store(const py::dict& table, py::handle video_name) {
    // NULL without an error means the name is absent; NULL with one means hashing or comparing the
    // key failed.
    PyObject* store = PyDict_GetItemWithError(table.ptr(), video_name.ptr());  // borrowed
    if (!store) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(store);
}

std::pair<py::object, py::object> first_lip_sync_video(const py::dict& table) {
    // A snapshot: reading has_lip_sync may wait for a loader and let other threads run.
    py::list items(table.attr("items")());
    for (py::handle item : items) {
        py::object store = item[py::int_(1)];
        if (vx::arg_truth(store.attr("has_lip_sync"))) return {store, item[py::int_(0)]};
    }
    throw std::runtime_error("No video with lip-sync capability found");
}

py::object scale_to_output(py::handle core, py::object frame) {
    // 0 or below, however large, means unscaled; only a width to scale to must fit.
    py::int_ output_size = vx::arg_pyint(state::output_size(core), "scale", state::kOutputSize);
    // Compared as Python ints, so a negative value beyond 64 bits still means unscaled without
    // being converted.
    if (PyObject_RichCompareBool(output_size.ptr(), py::int_(0).ptr(), Py_LE) == 1) return frame;
    std::int64_t output_width = vx::arg_int(output_size, "scale", state::kOutputSize);
    auto [width, height] = vx::image_size(frame);
    auto scaled = vx::output_extent(output_width, width, height);
    // No extent means the frame is returned as it is.
    if (!scaled) return frame;
    return global("resize_image")(frame, py::int_(scaled->first), py::int_(scaled->second));
}

}  // namespace generator
