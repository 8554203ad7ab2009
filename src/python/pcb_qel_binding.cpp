// The PCB_QEL class: argument and result conversion around the board object,
// and the delivery of sample blocks and raw bytes as numpy arrays.
#include "pcb_qel_binding.hpp"

#include <pybind11/chrono.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "delivery.hpp"
#include "ftdi_errors.hpp"
#include "py_pcb_qel.hpp"

namespace py = pybind11;
using std::chrono::nanoseconds;

namespace {

// A timeout value on its way in: a datetime.timedelta or a float of seconds,
// checked to fit a signed 64-bit count of nanoseconds before it is converted
// (an unchecked conversion silently wraps NaN, inf and huge values).
struct TimeoutValue {
    nanoseconds value{};
};

// Destroys a board detached from the interpreter: stopping its reader waits for the reader's
// current USB read, and other threads (and, in the free-threaded build, the stop-the-world pauses)
// must not wait for that. At interpreter shutdown the board is destroyed as it is.
struct DetachedDelete {
    // Detaching does not throw once the module is loaded, and the board's destructor is noexcept.
    void operator()(py_PCB_QEL* board) const noexcept {  // NOLINT(bugprone-exception-escape)
        if (PyGILState_Check() != 0 && Py_IsFinalizing() == 0) {
            py::gil_scoped_release detached;
            delete board;  // NOLINT(cppcoreguidelines-owning-memory)
        } else {
            delete board;  // NOLINT(cppcoreguidelines-owning-memory)
        }
    }
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<TimeoutValue> {
    PYBIND11_TYPE_CASTER(TimeoutValue, const_name("datetime.timedelta | float"));

    bool load(handle src, bool /*convert*/) {
        constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
        if (PyDelta_Check(src.ptr())) {
            const std::int64_t days = PyDateTime_DELTA_GET_DAYS(src.ptr());
            const std::int64_t seconds = PyDateTime_DELTA_GET_SECONDS(src.ptr());
            const std::int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
            std::int64_t n = 0;
            if (__builtin_mul_overflow(days, 86'400, &n) ||
                __builtin_add_overflow(n, seconds, &n) ||
                __builtin_mul_overflow(n, 1'000'000, &n) || __builtin_add_overflow(n, micros, &n) ||
                __builtin_mul_overflow(n, 1'000, &n)) {
                throw value_error(
                    "timeout is out of range: it must fit in a signed 64-bit count "
                    "of nanoseconds (about 292 years either way)");
            }
            value.value = nanoseconds(n);
            return true;
        }
        if (PyFloat_Check(src.ptr())) {
            const double seconds = PyFloat_AsDouble(src.ptr());
            if (!std::isfinite(seconds)) {
                throw value_error("timeout must be a finite number of seconds");
            }
            const double n = std::trunc(seconds * 1e9);
            // 2^63 is exactly representable; every double below it converts.
            if (n >= static_cast<double>(max) || n < -static_cast<double>(max) - 1.0) {
                throw value_error(
                    "timeout is out of range: it must fit in a signed 64-bit count "
                    "of nanoseconds (about 292 years either way)");
            }
            value.value = nanoseconds(static_cast<std::int64_t>(n));
            return true;
        }
        return false;  // None, int and everything else: TypeError
    }
};

}  // namespace pybind11::detail

namespace {

py::object samples(py_PCB_QEL& board) {
    return deliver_block(board, board.timeout(),
                         [](const Block& block) { return py::object(block_array(block)); });
}

py::array_t<std::uint8_t> get_raw_data(py_PCB_QEL& board, std::int64_t n) {
    if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) {
        throw std::domain_error(
            fmt::format("raw read size must lie between 0 and 2147483647 bytes, got {}", n));
    }
    py::array_t<std::uint8_t> array(static_cast<py::ssize_t>(n));
    std::uint8_t* data = array.mutable_data();
    const int got = run_interruptibly(
        [&](const Interruption& interrupted) { return board.read_raw(data, n, interrupted); });
    if (got < 0) {
        throw std::runtime_error(
            fmt::format("raw read from PCB_QEL board '{}' failed: libftdi code {}",
                        board.serial_number(), describe_read_error(got)));
    }
    if (got < n) {
        array.resize({static_cast<py::ssize_t>(got)}, true);
    }
    return array;
}

}  // namespace

void register_pcb_qel(py::module_& m) {
    // datetime's C interface table, for the timeout's conversions in this file. Imported here,
    // while the import machinery runs the module's execution step alone: imported on first use,
    // two threads could race to it (the GIL-free build has no lock to order them).
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) {
        throw py::error_already_set();
    }
    py::class_<py_PCB_QEL, std::unique_ptr<py_PCB_QEL, DetachedDelete>>(
        m, "PCB_QEL",
        "\n        PCB_QEL class\n        --------\n        A class to handle the "
        "PCB_QEL device.\n        Attributes\n        ----------\n        "
        "serial_number: str\n            Serial number of the device.\n        ")
        .def(py::init(
                 [](std::string serial_number, std::size_t samples_count, std::uint8_t latency) {
                     // Opening the board takes USB round trips: let other threads run.
                     py::gil_scoped_release detached;
                     return new py_PCB_QEL(  // NOLINT(cppcoreguidelines-owning-memory)
                         std::move(serial_number), samples_count, latency);
                 }),
             py::arg("serial_number"), py::arg("samples_count") = 4096, py::arg("latency") = 255)
        .def_property_readonly("samples", &samples, "")
        .def("_get_raw_data", &get_raw_data)
        // Both may wait for a raw read on another thread to end, and for the reader's current
        // USB read: detached, and Ctrl-C ends the wait.
        .def("start",
             [](py_PCB_QEL& board) {
                 run_interruptibly([&](const Interruption& i) { board.start(i); });
             })
        .def("stop",
             [](py_PCB_QEL& board) {
                 run_interruptibly([&](const Interruption& i) { board.stop(i); });
             })
        .def_property(
            "timeout", [](const py_PCB_QEL& board) { return board.timeout(); },
            [](py_PCB_QEL& board, TimeoutValue value) { board.set_timeout(value.value); },
            "\n                Timeout for the device operations in nanoseconds.\n                ")
        .def("serial_number", &py_PCB_QEL::serial_number)
        .def("__repr__",
             [](const py_PCB_QEL& board) {
                 return fmt::format("PCB_QEL(serial_number='{}')", board.serial_number());
             })
        .def("opened", &py_PCB_QEL::opened)
        // Waits for the reader's current USB read.
        .def("flush", &py_PCB_QEL::flush, py::call_guard<py::gil_scoped_release>());
}
