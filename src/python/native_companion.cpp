// The pykrv_boards._native module: a board's blocks together with the facts the reader recorded
// about them, its running totals and its state, for pykrv_boards.Board. It works on the PCB_QEL
// objects of _pykrv_boards_pp: both modules come from one build, so pybind11 shares the class
// registered there, and this module registers no class of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "delivery.hpp"
#include "ftdi_errors.hpp"
#include "py_pcb_qel.hpp"

namespace py = pybind11;

namespace {

py::dict facts_dict(const BlockFacts& facts) {
    py::dict d;
    d["sequence"] = facts.sequence;
    d["first_frame"] = facts.first_frame;
    d["first_byte_monotonic_ns"] = facts.first_byte_monotonic_ns;
    d["last_byte_monotonic_ns"] = facts.last_byte_monotonic_ns;
    d["first_byte_wall_ns"] = facts.first_byte_wall_ns;
    d["last_byte_wall_ns"] = facts.last_byte_wall_ns;
    d["discarded_bytes"] = facts.discarded_bytes;
    d["resyncs"] = facts.resyncs;
    d["failed_reads"] = facts.failed_reads;
    d["purges"] = facts.purges;
    d["raw_reads"] = facts.raw_reads;
    return d;
}

// (rows, facts) of the board's next block, or None when none came within `timeout_ns` (None: no
// limit; zero or negative: no wait). The block goes back to the pool before this returns, or to
// the head of the queue when a signal interrupts the call.
py::object take(py_PCB_QEL& board, std::optional<std::int64_t> timeout_ns) {
    std::optional<std::chrono::nanoseconds> limit;
    if (timeout_ns) {
        limit = std::chrono::nanoseconds(*timeout_ns);
    }
    return deliver_block(board, limit, [](const Block& block) {
        return py::object(py::make_tuple(block_array(block), facts_dict(block.facts)));
    });
}

py::dict totals(const py_PCB_QEL& board) {
    const ReaderTotals t = board.totals();
    py::dict d;
    d["frames"] = t.frames;
    d["blocks"] = t.blocks;
    d["discarded_bytes"] = t.discarded_bytes;
    d["resyncs"] = t.resyncs;
    d["failed_reads"] = t.failed_reads;
    d["last_error"] = t.last_error;
    d["last_error_text"] = t.last_error == 0 ? std::string() : describe_read_error(t.last_error);
    d["purges"] = t.purges;
    d["raw_reads"] = t.raw_reads;
    d["pool_wait_ns"] = t.pool_wait_ns;
    d["queued_blocks"] = t.queued_blocks;
    return d;
}

}  // namespace

// Like _pykrv_boards_pp: no module state, every function safe to enter from several threads at
// once, so it runs without the GIL.
PYBIND11_MODULE(_native, m, py::mod_gil_not_used(), py::multiple_interpreters::not_supported()) {
    m.doc() =
        "Blocks with their facts, reader totals and state of _pykrv_boards_pp.PCB_QEL boards.";
    m.def("take", &take, py::arg("board"), py::arg("timeout_ns"),
          "The next block as (int16 rows, facts), or None when none came in time.");
    m.def("totals", &totals, py::arg("board"), "The reader's running totals, read at one moment.");
    m.def("running", &py_PCB_QEL::running, py::arg("board"), "Whether the reader runs.");
}
