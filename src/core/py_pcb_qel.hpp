// The board object behind one Python PCB_QEL: its bridge, its block pool and its reader thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "block_channel.hpp"
#include "frame_assembler.hpp"
#include "ftdi_context.hpp"

// Owns the board's FtdiContext, 64 blocks of samples_count x 5 samples (made once, here, and
// then only moved between the two channels, the reader and the consumers' handles), the two
// channels, the reader's byte buffer and the reader thread. The reader is always joined before
// anything it uses is released.
// Thread contract: thread-safe; every member may be called from several threads at once.
// `start`, `stop` and `read_raw` are serialised with each other; every libftdi call on the
// context (the reader's reads, `flush`, `read_raw`) is serialised, since libftdi keeps its read
// buffer in the context without a lock; `take_block` holds no board lock while it waits.
// Handles returned by `take_block` must be released before the board is destroyed.
struct py_PCB_QEL {
    static constexpr std::uint64_t frame_size = FrameAssembler::frame_size;
    static constexpr std::size_t block_count = BlockChannel::capacity;

    // Opens the first board whose serial number begins with `serial_number` (empty: any) and
    // configures its bridge; construction succeeds without a board, with `opened` false.
    // std::domain_error when samples_count is 0 or samples_count * 12 exceeds INT32_MAX.
    py_PCB_QEL(std::string serial_number, std::size_t samples_count, std::uint8_t latency);
    ~py_PCB_QEL();

    py_PCB_QEL(const py_PCB_QEL&) = delete;
    py_PCB_QEL& operator=(const py_PCB_QEL&) = delete;

    // Launches the reader. Does nothing while a reader runs. Throws std::runtime_error when the
    // board is gone, std::system_error when no thread can be created.
    void start();
    // Ends the reader after its current read and joins it; its block in progress, with the rows
    // it holds, goes to the consumers (back to the pool when it holds none). Blocks already
    // queued stay there. A later start continues the stream where this one left it.
    void stop();
    // Purges the chip's buffers and libftdi's; waits for a read in progress. The reader drops
    // the bytes it carried, since the stream after a purge does not continue them.
    void flush();

    bool opened() const noexcept { return ftdi_.opened; }
    const std::string& serial_number() const noexcept { return serial_number_; }
    bool running() const noexcept { return running_.load(); }
    std::size_t samples_count() const noexcept { return samples_count_; }
    std::uint64_t read_size() const noexcept { return read_size_; }

    // Empty: take_block waits without limit.
    std::optional<std::chrono::nanoseconds> timeout() const noexcept;
    void set_timeout(std::chrono::nanoseconds timeout) noexcept;

    // The oldest delivered block, waiting per timeout() or at most `limit` (nullopt: no limit).
    // An empty handle when the time ran out. When the reader ended because the board is gone,
    // what is still queued is handed out first, then std::runtime_error tells the cause.
    // The handle gives the block back to the pool when released; only block->filled rows
    // hold data of this delivery.
    BlockHandle take_block();
    BlockHandle take_block(std::optional<std::chrono::nanoseconds> limit);

    // Reads up to n raw bytes from the bridge beside the stream, pausing a running reader
    // meanwhile. Returns the count read or libftdi's negative code. std::domain_error when n
    // lies outside 0..INT32_MAX.
    int read_raw(std::uint8_t* buffer, std::int64_t n);

    // The reader's running totals since construction, read at one moment.
    ReaderTotals totals() const;

    // Blocks waiting in the pool, and delivered blocks waiting to be taken.
    std::size_t pool_blocks() const { return pool_channel_->size(); }
    std::size_t queued_blocks() const { return data_channel_->size(); }

private:
    void start_locked();
    void stop_locked();
    // The reader thread's body; nothing escapes it.
    void read_loop() noexcept;
    // Streams into blocks until stopped or the board is gone; returns libftdi's code when gone.
    int stream(BlockHandle& current);
    // One read from the bridge into the assembler: libftdi's result, or stream_broken when a
    // purge or a raw read took bytes since the reader's last read, which is then not made.
    int fill_buffer(std::size_t rows_wanted);
    // Puts an empty block from the pool into `handle` (after releasing what it held), waiting
    // in slices while none is free; leaves `handle` empty once stopped.
    void acquire_block(BlockHandle& handle);
    // The reader's pause after a failed read; `stop` cuts it short.
    void pause_after_failure();
    std::string gone_message() const;

    static constexpr int stream_broken = std::numeric_limits<int>::min();

    const std::uint64_t read_size_;
    const std::uint64_t samples_count_;
    FtdiContext ftdi_;
    const std::string serial_number_;
    std::atomic<bool> running_{false};
    std::thread reader_;
    std::shared_ptr<BlockChannel> data_channel_;
    std::shared_ptr<BlockChannel> pool_channel_;
    // Nanoseconds, or no_timeout for an empty timeout.
    std::atomic<std::int64_t> timeout_ns_;

    std::mutex control_;     // start, stop, read_raw
    std::mutex ftdi_mutex_;  // every libftdi call on ftdi_; guards stream_broken_
    // A purge or a raw read took bytes since the reader's last read, so the bytes the reader
    // carries are not continued by the next read.
    bool stream_broken_ = false;
    std::mutex wake_mutex_;  // with wake_: lets stop cut the reader's pauses short
    std::condition_variable wake_;
    // The libftdi code that ended the reader because the board is gone; 0 while it is not.
    std::atomic<int> gone_code_{0};
    FrameAssembler assembler_;  // reader thread only
};
