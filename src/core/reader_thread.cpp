// The reader thread: keeps USB transfers queued on the bridge, assembles the checked frames they
// bring into blocks, hands them on with their facts and keeps the board's totals.
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <libusb.h>

#include "ftdi_errors.hpp"
#include "py_pcb_qel.hpp"

namespace {

constexpr std::chrono::nanoseconds block_wait_slice = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds failed_read_pause = std::chrono::milliseconds(1);
// The longest the reader waits for a transfer before it looks at `running` again: so long a stop
// waits at most, on a board that sends nothing (one that sends returns a transfer per latency
// period).
constexpr std::chrono::milliseconds read_wait{20};

}  // namespace

void py_PCB_QEL::read_loop() noexcept {
    BlockHandle current;
    std::optional<std::string> cause;
    try {
        cause = stream(current);
    } catch (const std::exception& e) {
        cause = fmt::format("PCB_QEL board {}: the reader stopped: {}", serial_number_, e.what());
    } catch (...) {
        cause =
            fmt::format("PCB_QEL board {}: the reader stopped on an unknown error", serial_number_);
    }
    try {
        // Transfers still in flight are called back; what they brought waits for the next run
        // (or a raw read) in the stream's queue.
        if (ftdi_.ctx != nullptr) {
            std::lock_guard lock(ftdi_mutex_);
            stream_.quiesce(ftdi_.ctx);
        }
        // The block in progress goes on with the rows it holds; the frame still waiting for its
        // successor stays in the assembler for the next run, unless this one ends for good.
        hand_on(current);
        if (cause) {
            assembler_.restart();
        }
        publish();
    } catch (...) {  // NOLINT(bugprone-empty-catch): hand_on and publish only lock and move
    }
    // A reader that ended by itself no longer runs: start joins it and decides afresh. Cleared
    // before the close below, so a consumer that learns the cause also sees it stopped.
    running_.store(false);
    if (cause) {
        end_for_good(std::move(*cause));
        // Wakes every consumer; they take what is queued, then learn the cause.
        data_channel_->close();
    }
}

std::optional<std::string> py_PCB_QEL::stream(BlockHandle& current) {
    // Bytes carried from the previous run continue the stream unless a purge or a raw read came
    // in between; fill_buffer then reports the break.
    acquire_block(current);
    // Each pass assembles what the last read brought before looking at `running`, so a stop
    // hands on every frame checked so far.
    while (current.block) {
        Block& block = *current.block;
        const std::uint64_t before = block.filled;
        block.filled += assembler_.assemble(block.storage() + block.filled * block.cols,
                                            block.rows - block.filled);
        if (before == 0 && block.filled > 0) {
            first_row_ = assembler_.first_row_began_earlier() ? read_before_ : last_read_;
        }
        if (block.filled > before) {
            // What happens after the last row belongs to the block that comes next.
            count_framing();
            at_last_row_ = counts_;
        }
        publish();
        if (block.filled == block.rows) {
            hand_on(current);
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
        if (n >= 0 || n == stream_broken) {
            continue;
        }
        ++counts_.failed_reads;
        counts_.last_error = n;
        if (n == ftdi_device_unavailable) {
            return fmt::format(
                "PCB_QEL board {} is not available: reading it gives {}; it was never opened",
                serial_number_, describe_read_error(n));
        }
        if (n == LIBUSB_ERROR_NO_DEVICE) {
            return fmt::format("PCB_QEL board {} is gone: reading it gives {}", serial_number_,
                               describe_read_error(n));
        }
        // Only the failed transfer's own bytes are lost; the stream has a hole there.
        assembler_.restart();
        publish();
        pause_after_failure();
    }
    return std::nullopt;
}

int py_PCB_QEL::fill_buffer(std::size_t rows_wanted) {
    std::lock_guard lock(ftdi_mutex_);
    if (std::exchange(stream_broken_, false)) {
        // What a purge or a raw read took is gone from the stream: the bytes carried are not
        // continued by the next read.
        counts_.purges = purges_.load();
        counts_.raw_reads = raw_reads_.load();
        if (const std::uint64_t beside = failed_beside_.load(); beside > failed_beside_seen_) {
            counts_.failed_reads += beside - failed_beside_seen_;
            counts_.last_error = last_error_beside_.load();
            failed_beside_seen_ = beside;
        }
        assembler_.restart();
        return stream_broken;
    }
    const std::size_t size = assembler_.next_read_size(rows_wanted);
    ftdi_.guard();
    const int n =
        stream_.read(ftdi_.ctx, assembler_.read_target(), static_cast<int>(size), read_wait);
    if (n > 0) {
        assembler_.commit(static_cast<std::size_t>(n));
        read_before_ = last_read_;
        last_read_ = {stream_.last_arrival_monotonic_ns(), stream_.last_arrival_wall_ns()};
    }
    return n;
}

void py_PCB_QEL::acquire_block(BlockHandle& handle) {
    hand_on(handle);
    std::optional<Block> block = pool_channel_->pop(std::chrono::nanoseconds::zero());
    if (!block) {
        // The consumers are behind: every block is queued or out with them.
        const auto waiting_since = std::chrono::steady_clock::now();
        while (!block && running_.load()) {
            block = pool_channel_->pop(block_wait_slice);
        }
        counts_.pool_wait_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - waiting_since)
                                    .count();
        publish();
    }
    if (block) {
        block->filled = 0;
        handle.block = std::move(block);
        handle.home = &data_channel_;
    }
}

void py_PCB_QEL::hand_on(BlockHandle& handle) {
    if (!handle.block) {
        return;
    }
    Block& block = *handle.block;
    if (block.filled == 0) {
        // A block without fresh rows is not a delivery.
        handle.home = &pool_channel_;
        handle.reset();
        return;
    }
    // The faults up to its last row: a block handed on by a stop may have seen more after it.
    const ReaderTotals& upto = at_last_row_;
    BlockFacts& facts = block.facts;
    facts.sequence = counts_.blocks;
    facts.first_frame = counts_.frames;
    facts.first_byte_monotonic_ns = first_row_.monotonic_ns;
    facts.first_byte_wall_ns = first_row_.wall_ns;
    facts.last_byte_monotonic_ns = last_read_.monotonic_ns;
    facts.last_byte_wall_ns = last_read_.wall_ns;
    facts.discarded_bytes = upto.discarded_bytes - at_last_block_.discarded_bytes;
    facts.resyncs = upto.resyncs - at_last_block_.resyncs;
    facts.failed_reads = upto.failed_reads - at_last_block_.failed_reads;
    facts.purges = upto.purges - at_last_block_.purges;
    facts.raw_reads = upto.raw_reads - at_last_block_.raw_reads;
    counts_.blocks += 1;
    counts_.frames += block.filled;
    at_last_block_ = upto;
    // The totals count the block before a consumer can take it.
    publish();
    handle.reset();
}

void py_PCB_QEL::count_framing() noexcept {
    counts_.discarded_bytes = assembler_.dropped_bytes();
    counts_.resyncs = assembler_.resyncs();
}

void py_PCB_QEL::publish() {
    count_framing();
    std::lock_guard lock(totals_mutex_);
    published_ = counts_;
    published_failed_beside_ = failed_beside_seen_;
}

void py_PCB_QEL::pause_after_failure() {
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, failed_read_pause, [this] { return !running_.load(); });
}
