// The board object behind one Python PCB_QEL: its bridge, its block pool and its reader thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "block_channel.hpp"
#include "frame_assembler.hpp"
#include "ftdi_context.hpp"
#include "usb_stream.hpp"

// Asked now and then by an operation that may wait long (for the control lock, or for a raw read's
// bytes): true when the caller wants to give up, e.g. because the user pressed Ctrl-C. The
// operation then throws OperationInterrupted; whatever the caller recorded stays with it.
using Interruption = std::function<bool()>;

struct OperationInterrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Owns the board's FtdiContext, 64 blocks of samples_count x 5 samples (made once, here, and
// then only moved between the two channels, the reader and the consumers' handles), the two
// channels, the reader's frame assembler and the reader thread. The reader is always joined
// before anything it uses is released.
// Thread contract: thread-safe; every member may be called from several threads at once.
// `start`, `stop` and `read_raw` are serialised with each other; every USB call on the context
// (the reader's reads, `flush`, `read_raw`'s reads) is serialised, since the queued transfers and
// libftdi's context have no lock of their own, and none holds the lock longer than one wait for a
// transfer (20 ms for the reader, 50 ms for a raw read); `take_block` holds no board lock
// while it waits. Handles returned by `take_block` must be released before the board is destroyed.
struct py_PCB_QEL {
    static constexpr std::uint64_t frame_size = FrameAssembler::frame_size;
    static constexpr std::size_t block_count = BlockChannel::capacity;
    // The most the reader takes in one read, and the bulk IN transfers it keeps queued: 256 of
    // 4 KiB (8 packets each, so a failed transfer costs at most 4,080 bytes), 1 MiB in flight,
    // 26 ms of the bridge's 40 MB/s: so long may the reader be kept from running (a loaded
    // machine) before a board that cannot wait loses bytes.
    static constexpr std::size_t max_read = std::size_t{64} * 1024;
    static constexpr std::size_t transfers_in_flight = 256;
    static constexpr std::size_t transfer_size = 4096;

    // Opens the first board whose serial number begins with `serial_number` (empty: any) and
    // configures its bridge; construction succeeds without a board, with `opened` false.
    // std::domain_error when samples_count is 0 or samples_count * 12 exceeds INT32_MAX, or when
    // the serial number is not UTF-8 text free of NUL characters (no board could carry it, and
    // every message that names the board must be able to show it).
    py_PCB_QEL(std::string serial_number, std::size_t samples_count, std::uint8_t latency);
    ~py_PCB_QEL();

    py_PCB_QEL(const py_PCB_QEL&) = delete;
    py_PCB_QEL& operator=(const py_PCB_QEL&) = delete;

    // Launches the reader. Does nothing while a reader runs. Throws std::runtime_error with the
    // cause when the reader ended for good (the board is gone, or the reader failed),
    // std::system_error when no thread can be created, OperationInterrupted when `interrupted`
    // said so while waiting for a raw read on another thread to end.
    void start(const Interruption& interrupted = {});
    // Ends the reader after its current read (at most one USB transfer) and joins it; its block
    // in progress, with the rows it holds, goes to the consumers (back to the pool when it holds
    // none). Blocks already queued stay there. A later start continues the stream where this one
    // left it, the frame that was waiting for its successor included.
    void stop(const Interruption& interrupted = {});
    // Purges the chip's buffers and libftdi's; waits for a read in progress. The reader drops the
    // bytes it carried, since the stream after a purge does not continue them.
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
    // An empty handle when the time ran out. When the reader ended for good (the board is gone,
    // or the reader failed), what is still queued is handed out first, then std::runtime_error
    // tells the cause. The handle gives the block back to the pool when released; only
    // block->filled rows hold data of this delivery, and block->facts describes it.
    BlockHandle take_block();
    BlockHandle take_block(std::optional<std::chrono::nanoseconds> limit);
    // Returns a block that take_block handed out and its taker could not deliver (its caller was
    // interrupted): it becomes the next block take_block hands out, facts unchanged, also once
    // the reader has ended. The handle is empty afterwards.
    void put_back(BlockHandle& handle) noexcept;

    // Reads up to n raw bytes from the bridge beside the stream, pausing a running reader
    // meanwhile: exactly the bytes that follow in the stream, through the reader's own
    // transfers, until n arrived or the chip had nothing more within its latency timer (or no
    // transfer came back for 5 s). Takes what one transfer brought at a time, asking
    // `interrupted` between transfers. Returns the count read, or the negative code of a failed
    // transfer when nothing came before it (counted as a failed read); a failure after bytes were
    // read ends the read with them and is told by the next read, raw or the reader's.
    // std::domain_error when n lies outside 0..INT32_MAX.
    int read_raw(std::uint8_t* buffer, std::int64_t n, const Interruption& interrupted = {});

    // The reader's running totals since construction, read at one moment.
    ReaderTotals totals() const;

    // Blocks waiting in the pool, and delivered blocks waiting to be taken.
    std::size_t pool_blocks() const { return pool_channel_->size(); }
    std::size_t queued_blocks() const { return data_channel_->size(); }

private:
    friend struct BoardTestAccess;

    // A host timestamp of the moment a read returned.
    struct Stamp {
        std::int64_t monotonic_ns = 0;
        std::int64_t wall_ns = 0;
    };

    std::unique_lock<std::timed_mutex> lock_control(const Interruption& interrupted);
    void start_locked();
    void stop_locked();
    void end_for_good(std::string cause);
    std::string end_cause() const;

    // ---- the reader thread (reader_thread.cpp) ----
    // The thread's body; nothing escapes it.
    void read_loop() noexcept;
    // Streams into blocks until stopped; returns the cause when the reader must end for good.
    std::optional<std::string> stream(BlockHandle& current);
    // One read from the bridge into the assembler: libftdi's result, or stream_broken when a
    // purge or a raw read took bytes since the reader's last read, which is then not made.
    int fill_buffer(std::size_t rows_wanted);
    // Puts an empty block from the pool into `handle` (after handing on what it held), waiting
    // in slices while none is free; leaves `handle` empty once stopped.
    void acquire_block(BlockHandle& handle);
    // Gives the block in `handle` to the consumers with its facts (back to the pool when it has
    // no fresh row); the handle is empty afterwards.
    void hand_on(BlockHandle& handle);
    // Takes the assembler's counts of dropped bytes and resyncs into the reader's own.
    void count_framing() noexcept;
    // Makes the reader's counts visible to totals().
    void publish();
    // Failed transfers met outside the reader (by a raw read or a purge), for its counts.
    void count_failures_beside(std::uint64_t failures, int error) noexcept;
    // The reader's pause after a failed read; `stop` cuts it short.
    void pause_after_failure();

    static constexpr int stream_broken = std::numeric_limits<int>::min();

    const std::uint64_t read_size_;
    const std::uint64_t samples_count_;
    FtdiContext ftdi_;
    // The reader's queued transfers on ftdi_'s device (under ftdi_mutex_); destroyed before it.
    UsbStream stream_{transfers_in_flight, transfer_size};
    const std::string serial_number_;
    std::atomic<bool> running_{false};
    std::thread reader_;
    std::shared_ptr<BlockChannel> data_channel_;
    std::shared_ptr<BlockChannel> pool_channel_;
    // Nanoseconds, or no_timeout for an empty timeout.
    std::atomic<std::int64_t> timeout_ns_;

    std::timed_mutex control_;  // start, stop, read_raw
    std::mutex ftdi_mutex_;     // every libftdi call on ftdi_; guards stream_broken_
    // A purge or a raw read took bytes since the reader's last read, so the bytes the reader
    // carries are not continued by the next read.
    bool stream_broken_ = false;
    std::mutex wake_mutex_;  // with wake_: lets stop cut the reader's pauses short
    std::condition_variable wake_;
    // Set once the reader ended for good; end_cause_ (under cause_mutex_) says why.
    std::atomic<bool> ended_{false};
    mutable std::mutex cause_mutex_;
    std::string end_cause_;

    // Purges and stream-breaking raw reads so far (written under ftdi_mutex_).
    std::atomic<std::uint64_t> purges_{0};
    std::atomic<std::uint64_t> raw_reads_{0};
    // Failed transfers met by raw reads and purges so far, and the code of the last one.
    std::atomic<std::uint64_t> failed_beside_{0};
    std::atomic<int> last_error_beside_{0};

    // Reader thread only.
    FrameAssembler assembler_;
    ReaderTotals counts_;                   // the reader's own running totals
    ReaderTotals at_last_block_;            // counts_ up to the last block's last row
    ReaderTotals at_last_row_;              // counts_ when the last row was written
    Stamp last_read_;                       // the last read that brought bytes
    Stamp read_before_;                     // the one before it
    Stamp first_row_;                       // the read that brought the current block's first row
    std::uint64_t failed_beside_seen_ = 0;  // failed_beside_ as counted into counts_

    mutable std::mutex totals_mutex_;
    ReaderTotals published_;                     // guarded by totals_mutex_
    std::uint64_t published_failed_beside_ = 0;  // failed_beside_seen_ with published_
};
