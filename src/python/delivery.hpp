// Waiting for a board's next block and copying it into a numpy array: the delivery path of every
// native module of the package.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "py_pcb_qel.hpp"

// Takes the board's next delivered block, waiting at most `timeout` (nullopt: without limit;
// zero or negative: not at all). Waits detached from the interpreter, in slices with a signal
// check in between, so Ctrl-C raises KeyboardInterrupt (a block taken in the slice that saw the
// signal is returned; deliver_block looks at signals once more before its caller gets it). An empty
// handle when the time ran out; std::runtime_error with the cause once the board's reader has ended
// for good and nothing is left. Call attached.
BlockHandle wait_for_block(py_PCB_QEL& board, std::optional<std::chrono::nanoseconds> timeout);

// The board's next block as `convert(block)` makes it (a Python object), or None when none came
// within `timeout` (as wait_for_block). A signal whose handler raises while the block is being
// taken or converted raises only after the block went back to the head of the board's queue, as
// does an error of `convert`: an interrupted call takes nothing, and the next call gets that
// block. Signals are looked at last, just before the result goes to the interpreter, which
// would otherwise run the handler as the call returns and drop the result. Call attached.
template <class Convert>
pybind11::object deliver_block(py_PCB_QEL& board, std::optional<std::chrono::nanoseconds> timeout,
                               Convert&& convert) {
    BlockHandle handle = wait_for_block(board, timeout);
    if (!handle.block) {
        return pybind11::none();
    }
    pybind11::object result;
    try {
        result = convert(*handle.block);
    } catch (...) {
        board.put_back(handle);
        throw;
    }
    if (PyErr_CheckSignals() != 0) {
        board.put_back(handle);
        throw pybind11::error_already_set();
    }
    return result;
}

// For core operations called detached: every 50 ms it attaches, runs the interpreter's signal
// handlers and says "give up" when one of them raised; that error then stays pending on this
// thread for the caller to raise once attached again (see run_interruptibly).
Interruption signal_interruption();

// Runs fn(interruption) detached from the interpreter and returns its result; when the core
// gives up because of a signal, raises the error the signal handler left (KeyboardInterrupt).
template <class Fn>
auto run_interruptibly(Fn&& fn) {
    try {
        pybind11::gil_scoped_release detached;
        return fn(signal_interruption());
    } catch (const OperationInterrupted&) {
        throw pybind11::error_already_set();
    }
}

// A new C-order int16 array of the block's filled rows x 5, owning its memory. Call attached.
pybind11::array_t<std::int16_t> block_array(const Block& block);
