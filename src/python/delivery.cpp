// The detached, interruptible wait for a block and its copy into numpy.
#include "delivery.hpp"

#include <algorithm>
#include <cstring>

namespace py = pybind11;
using std::chrono::nanoseconds;

namespace {

// How long one detached wait lasts before the thread attaches again to let a pending signal
// (Ctrl-C) through.
constexpr nanoseconds signal_check_interval = std::chrono::milliseconds(50);

}  // namespace

BlockHandle wait_for_block(py_PCB_QEL& board, std::optional<nanoseconds> timeout) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        std::optional<nanoseconds> slice = signal_check_interval;
        bool last_slice = false;
        if (timeout) {
            const nanoseconds left = *timeout - (std::chrono::steady_clock::now() - start);
            if (left <= signal_check_interval) {
                slice = std::max(left, nanoseconds::zero());
                last_slice = true;
            }
        }
        BlockHandle handle;
        {
            py::gil_scoped_release detached;
            handle = board.take_block(slice);
        }
        if (handle.block || last_slice) {
            return handle;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

Interruption signal_interruption() {
    return [last = std::chrono::steady_clock::now()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < signal_check_interval) {
            return false;
        }
        last = now;
        py::gil_scoped_acquire attached;
        return PyErr_CheckSignals() != 0;
    };
}

py::array_t<std::int16_t> block_array(const Block& block) {
    const auto rows = static_cast<py::ssize_t>(block.filled);
    const auto cols = static_cast<py::ssize_t>(block.cols);
    py::array_t<std::int16_t, py::array::c_style> array({rows, cols});
    {
        // The array is new and no other thread has seen it yet. Rows are contiguous 16-bit words
        // in both, so the copy is one block move.
        py::gil_scoped_release detached;
        std::memcpy(array.mutable_data(), block.data.data(),
                    static_cast<std::size_t>(rows * cols) * sizeof(std::int16_t));
    }
    return array;
}
