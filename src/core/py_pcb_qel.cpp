// Board lifecycle, block pool, raw reads and the reader thread that turns the stream into blocks.
#include "py_pcb_qel.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <libusb.h>

#include "ftdi_errors.hpp"

namespace {

constexpr std::uint8_t bitmode_syncff = 0x40;
constexpr std::uint8_t all_pins = 0xFF;
constexpr std::chrono::nanoseconds block_wait_slice = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds failed_read_pause = std::chrono::milliseconds(1);
// Stored in timeout_ns_ for an empty timeout. A set timeout of this very value is stored one
// higher: both are negative, so both mean "do not wait".
constexpr std::int64_t no_timeout = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

std::uint64_t checked_read_size(std::size_t samples_count) {
    if (samples_count == 0) {
        throw std::domain_error("samples_count must be at least 1");
    }
    if (samples_count > static_cast<std::uint64_t>(int32_max) / py_PCB_QEL::frame_size) {
        throw std::domain_error(
            fmt::format("samples_count {} is too large: samples_count * {} must not exceed {}",
                        samples_count, py_PCB_QEL::frame_size, int32_max));
    }
    return samples_count * py_PCB_QEL::frame_size;
}

bool device_gone(int code) {
    return code == LIBUSB_ERROR_NO_DEVICE || code == ftdi_device_unavailable;
}

// Lets `write` (the assembler's assemble or finish) fill the rows of `block` not yet filled, and
// counts the rows it wrote.
template <class Write>
void fill_rows(Block& block, Write write) {
    block.filled += write(block.storage() + block.filled * block.cols, block.rows - block.filled);
}

}  // namespace

py_PCB_QEL::py_PCB_QEL(std::string serial_number, std::size_t samples_count, std::uint8_t latency)
    : read_size_(checked_read_size(samples_count)),
      samples_count_(samples_count),
      serial_number_(std::move(serial_number)),
      data_channel_(std::make_shared<BlockChannel>()),
      pool_channel_(std::make_shared<BlockChannel>()),
      timeout_ns_(no_timeout),
      assembler_(read_size_) {
    ftdi_.open(serial_number_, INTERFACE_A, bitmode_syncff, all_pins);
    // libftdi refuses 0 and leaves the chip's latency as it was; an unopened board ignores it.
    ftdi_.set_latency_timer(latency);
    for (std::size_t i = 0; i < block_count; ++i) {
        pool_channel_->push(Block(samples_count_, FrameAssembler::samples_per_frame));
    }
}

py_PCB_QEL::~py_PCB_QEL() {
    std::lock_guard lock(control_);
    stop_locked();
}

void py_PCB_QEL::start() {
    std::lock_guard lock(control_);
    start_locked();
}

void py_PCB_QEL::stop() {
    std::lock_guard lock(control_);
    stop_locked();
}

void py_PCB_QEL::start_locked() {
    if (running_.load()) {
        return;
    }
    // A reader that ended by itself (the board is gone) still needs its join.
    if (reader_.joinable()) {
        reader_.join();
    }
    if (gone_code_.load() != 0) {
        throw std::runtime_error(gone_message());
    }
    running_.store(true);
    try {
        reader_ = std::thread([this] { read_loop(); });
    } catch (...) {
        running_.store(false);
        throw;
    }
}

void py_PCB_QEL::stop_locked() {
    running_.store(false);
    {
        // Taking the lock orders the store before a pausing reader's next look at the flag.
        std::lock_guard lock(wake_mutex_);
    }
    wake_.notify_all();
    if (reader_.joinable()) {
        reader_.join();
    }
}

void py_PCB_QEL::flush() {
    std::lock_guard lock(ftdi_mutex_);
    ftdi_.flush();
    stream_broken_ = true;
}

std::optional<std::chrono::nanoseconds> py_PCB_QEL::timeout() const noexcept {
    const std::int64_t ns = timeout_ns_.load();
    if (ns == no_timeout) {
        return std::nullopt;
    }
    return std::chrono::nanoseconds(ns);
}

void py_PCB_QEL::set_timeout(std::chrono::nanoseconds timeout) noexcept {
    const std::int64_t ns = timeout.count();
    timeout_ns_.store(ns == no_timeout ? ns + 1 : ns);
}

BlockHandle py_PCB_QEL::take_block() {
    return take_block(timeout());
}

BlockHandle py_PCB_QEL::take_block(std::optional<std::chrono::nanoseconds> limit) {
    std::optional<Block> block = data_channel_->pop(limit);
    if (!block && data_channel_->is_closed()) {
        // The close may have come after the wait ended empty: what it left is still ours.
        block = data_channel_->pop(std::chrono::nanoseconds::zero());
        if (!block) {
            throw std::runtime_error(gone_message());
        }
    }
    return BlockHandle(std::move(block), &pool_channel_);
}

int py_PCB_QEL::read_raw(std::uint8_t* buffer, std::int64_t n) {
    if (n < 0 || n > int32_max) {
        throw std::domain_error(fmt::format("raw read size {} is outside 0 to {}", n, int32_max));
    }
    std::lock_guard lock(control_);
    const bool was_running = running_.load();
    if (was_running) {
        stop_locked();
    }
    int result = 0;
    {
        std::lock_guard ftdi_lock(ftdi_mutex_);
        result = ftdi_.read_data(buffer, static_cast<int>(n));
        // Bytes taken here, or dropped by libftdi on a failed read, are missing from what the
        // reader will read next.
        stream_broken_ = stream_broken_ || result != 0;
    }
    // A reader that ended because the board is gone stays ended; take_block reports why.
    if (was_running && gone_code_.load() == 0) {
        start_locked();
    }
    return result;
}

ReaderTotals py_PCB_QEL::totals() const {
    ReaderTotals totals;
    totals.queued_blocks = data_channel_->size();
    return totals;
}

std::string py_PCB_QEL::gone_message() const {
    const int code = gone_code_.load();
    if (code == ftdi_device_unavailable) {
        return fmt::format(
            "PCB_QEL board {} is not available: reading it gives {}; it was never opened",
            serial_number_, describe_read_error(code));
    }
    return fmt::format("PCB_QEL board {} is gone: reading it gives {}", serial_number_,
                       describe_read_error(code));
}

// ---- Reader thread ----------------------------------------------------------------------------

void py_PCB_QEL::read_loop() noexcept {
    BlockHandle current;
    int gone = 0;
    try {
        gone = stream(current);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Nothing here is expected to throw (FtdiContext's null guard cannot fire on a
        // constructed board); whatever does ends the reader as a stop would.
    }
    if (current.block) {
        Block& block = *current.block;
        fill_rows(block, [this](auto* rows, auto free) { return assembler_.finish(rows, free); });
        // A block without fresh rows is not a delivery.
        if (block.filled == 0) {
            current.home = &pool_channel_;
        }
    }
    current.reset();
    gone_code_.store(gone);
    // A reader that ended by itself no longer runs: start joins it and decides afresh. Cleared
    // before the close below, so a consumer that learns the board is gone also sees it stopped.
    running_.store(false);
    if (gone != 0) {
        // Wakes every consumer; they take what is queued, then learn the cause.
        data_channel_->close();
    }
}

int py_PCB_QEL::stream(BlockHandle& current) {
    // Bytes carried from the previous run continue the stream unless a purge or a raw read came
    // in between; fill_buffer then reports the break.
    acquire_block(current);
    // Each pass assembles what the last read brought before looking at `running`, so a stop
    // hands on every frame read so far.
    while (current.block) {
        Block& block = *current.block;
        fill_rows(block, [this](auto* rows, auto free) { return assembler_.assemble(rows, free); });
        if (block.filled == block.rows) {
            current.reset();
            if (!running_.load()) {
                break;
            }
            acquire_block(current);
            continue;
        }
        if (!running_.load()) {
            break;
        }
        const int n = fill_buffer(block.rows - block.filled);
        if (device_gone(n)) {
            return n;
        }
        if (n < 0) {
            // A failed libftdi read discards the bytes it had gathered, so the stream has a
            // hole here, just as after a purge or a raw read.
            fill_rows(block,
                      [this](auto* rows, auto free) { return assembler_.finish(rows, free); });
            assembler_.restart();
            if (n != stream_broken) {
                pause_after_failure();
            }
        }
    }
    return 0;
}

int py_PCB_QEL::fill_buffer(std::size_t rows_wanted) {
    std::lock_guard lock(ftdi_mutex_);
    if (std::exchange(stream_broken_, false)) {
        return stream_broken;
    }
    const std::size_t size = assembler_.next_read_size(rows_wanted);
    const int n = ftdi_.read_data(assembler_.read_target(), static_cast<int>(size));
    if (n > 0) {
        assembler_.commit(static_cast<std::size_t>(n));
    }
    return n;
}

void py_PCB_QEL::acquire_block(BlockHandle& handle) {
    handle.reset();
    for (;;) {
        std::optional<Block> block = pool_channel_->pop(block_wait_slice);
        if (block) {
            block->filled = 0;
            handle.block = std::move(block);
            handle.home = &data_channel_;
            return;
        }
        if (!running_.load()) {
            return;
        }
    }
}

void py_PCB_QEL::pause_after_failure() {
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, failed_read_pause, [this] { return !running_.load(); });
}
