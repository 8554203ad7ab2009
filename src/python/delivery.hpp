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
// check in between, so Ctrl-C raises KeyboardInterrupt (no block is lost: a block taken in the
// slice that saw the signal goes back to the pool). An empty handle when the time ran out;
// std::runtime_error with the cause once the board's reader has ended for good and nothing is
// left. Call attached.
BlockHandle wait_for_block(py_PCB_QEL& board, std::optional<std::chrono::nanoseconds> timeout);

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
