// Board lifecycle, block pool, purges, raw reads and the reader's totals.
#include "py_pcb_qel.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <libusb.h>

#include "ftdi_errors.hpp"

namespace {

constexpr std::uint8_t bitmode_syncff = 0x40;
constexpr std::uint8_t all_pins = 0xFF;
// Stored in timeout_ns_ for an empty timeout. A set timeout of this very value is stored one
// higher: both are negative, so both mean "do not wait".
constexpr std::int64_t no_timeout = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
// How often a wait for the control lock asks whether its caller gives up.
constexpr auto interruption_slice = std::chrono::milliseconds(10);
// A raw read waits for transfers in slices of this, asking between them whether its caller gives
// up, and gives up itself when no transfer came back for as long as libftdi's read timeout (a
// chip that answers sends a status-only packet at least once per latency period, 255 ms at most).
constexpr auto raw_read_wait = std::chrono::milliseconds(50);
constexpr auto raw_read_give_up = std::chrono::milliseconds(5000);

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

// True for well-formed UTF-8 without NUL (no overlongs, no surrogates, at most U+10FFFF).
bool is_clean_utf8(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) {
            return false;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + len > n) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        const std::uint32_t smallest = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string checked_serial(std::string serial_number) {
    if (!is_clean_utf8(serial_number)) {
        throw std::domain_error(
            "serial_number must be text (UTF-8 without NUL characters); USB serial numbers are "
            "printable ASCII");
    }
    return serial_number;
}

}  // namespace

py_PCB_QEL::py_PCB_QEL(std::string serial_number, std::size_t samples_count, std::uint8_t latency)
    : read_size_(checked_read_size(samples_count)),
      samples_count_(samples_count),
      serial_number_(checked_serial(std::move(serial_number))),
      data_channel_(std::make_shared<BlockChannel>()),
      pool_channel_(std::make_shared<BlockChannel>()),
      timeout_ns_(no_timeout),
      assembler_(max_read) {
    ftdi_.open(serial_number_, INTERFACE_A, bitmode_syncff, all_pins);
    // libftdi refuses 0 and leaves the chip's latency as it was; an unopened board ignores it.
    ftdi_.set_latency_timer(latency);
    for (std::size_t i = 0; i < block_count; ++i) {
        pool_channel_->push(Block(samples_count_, FrameAssembler::samples_per_frame));
    }
}

py_PCB_QEL::~py_PCB_QEL() {
    // Nothing else can hold the lock now: every call on this object has returned.
    std::lock_guard lock(control_);
    stop_locked();
}

std::unique_lock<std::timed_mutex> py_PCB_QEL::lock_control(const Interruption& interrupted) {
    std::unique_lock lock(control_, std::defer_lock);
    if (!interrupted) {
        lock.lock();
        return lock;
    }
    // A raw read on another thread may hold the lock for as long as its board takes to send.
    while (!lock.try_lock_for(interruption_slice)) {
        if (interrupted()) {
            throw OperationInterrupted();
        }
    }
    return lock;
}

void py_PCB_QEL::start(const Interruption& interrupted) {
    const auto lock = lock_control(interrupted);
    start_locked();
}

void py_PCB_QEL::stop(const Interruption& interrupted) {
    const auto lock = lock_control(interrupted);
    stop_locked();
}

void py_PCB_QEL::start_locked() {
    if (running_.load()) {
        return;
    }
    // A reader that ended by itself still needs its join.
    if (reader_.joinable()) {
        reader_.join();
    }
    if (ended_.load()) {
        throw std::runtime_error(end_cause());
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
    // The reader's transfers stand in for libftdi's read buffer: what they hold, or are still
    // receiving, predates the purge and goes with it. The reader submits them again.
    if (ftdi_.ctx != nullptr) {
        stream_.quiesce(ftdi_.ctx);
    }
    ftdi_.flush();
    // A failure the reader had not told yet is a fault of the stream all the same.
    count_failures_beside(stream_.discard(), LIBUSB_ERROR_IO);
    stream_broken_ = true;
    purges_.fetch_add(1);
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
            throw std::runtime_error(end_cause());
        }
    }
    return BlockHandle(std::move(block), &pool_channel_);
}

void py_PCB_QEL::put_back(BlockHandle& handle) noexcept {
    // The handle held one of the block_count blocks, so the channel has room for it.
    if (handle.block && data_channel_->push_front(std::move(*handle.block))) {
        handle.block.reset();
    }
    handle.reset();
}

int py_PCB_QEL::read_raw(std::uint8_t* buffer, std::int64_t n, const Interruption& interrupted) {
    if (n < 0 || n > int32_max) {
        throw std::domain_error(fmt::format("raw read size {} is outside 0 to {}", n, int32_max));
    }
    const auto lock = lock_control(interrupted);
    const bool was_running = running_.load();
    if (was_running) {
        stop_locked();
    }
    int result = 0;
    bool cancelled = false;
    bool broke_stream = false;
    // The bytes come through the reader's own transfers, the endpoint's one reader: what they
    // hold comes first, and what they bring beyond n stays queued for the reader or the next raw
    // read, in order.
    auto last_progress = std::chrono::steady_clock::now();
    while (result < n) {
        int got = 0;
        bool idle_chip = false;
        {
            std::lock_guard ftdi_lock(ftdi_mutex_);
            ftdi_.guard();
            // A failure after bytes already read is left for the next read to tell, in order.
            if (result > 0 && stream_.failure_next()) {
                break;
            }
            got = stream_.read(ftdi_.ctx, buffer + result, static_cast<int>(n - result),
                               raw_read_wait);
            idle_chip = stream_.met_idle_chip();
            // Bytes taken here, or lost with a failed transfer, are missing from what the reader
            // reads next.
            if (got != 0) {
                stream_broken_ = true;
                if (!std::exchange(broke_stream, true)) {
                    raw_reads_.fetch_add(1);
                }
            }
            if (got < 0) {
                count_failures_beside(1, got);
            }
        }
        if (got < 0) {
            result = result == 0 ? got : result;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (got > 0) {
            result += got;
            last_progress = now;
        } else if (idle_chip || now - last_progress >= raw_read_give_up) {
            break;  // the chip had nothing more within its latency timer, or never answered
        }
        if (result < n && interrupted && interrupted()) {
            cancelled = true;
            break;
        }
    }
    if (!was_running) {
        // A stopped board keeps nothing in flight; what the transfers received stays queued.
        std::lock_guard ftdi_lock(ftdi_mutex_);
        stream_.quiesce(ftdi_.ctx);
    }
    // A reader that ended for good stays ended; take_block reports why.
    if (was_running && !ended_.load()) {
        start_locked();
    }
    if (cancelled) {
        throw OperationInterrupted();
    }
    return result;
}

void py_PCB_QEL::count_failures_beside(std::uint64_t failures, int error) noexcept {
    if (failures == 0) {
        return;
    }
    last_error_beside_.store(error);
    failed_beside_.fetch_add(failures);
}

void py_PCB_QEL::end_for_good(std::string cause) {
    {
        std::lock_guard lock(cause_mutex_);
        end_cause_ = std::move(cause);
    }
    ended_.store(true);
}

std::string py_PCB_QEL::end_cause() const {
    std::lock_guard lock(cause_mutex_);
    return end_cause_;
}

ReaderTotals py_PCB_QEL::totals() const {
    ReaderTotals totals;
    std::uint64_t failed_beside_published = 0;
    {
        std::lock_guard lock(totals_mutex_);
        totals = published_;
        failed_beside_published = published_failed_beside_;
    }
    // Counted where they happen, so they show before the reader next reads.
    totals.purges = purges_.load();
    totals.raw_reads = raw_reads_.load();
    if (const std::uint64_t beside = failed_beside_.load(); beside > failed_beside_published) {
        totals.failed_reads += beside - failed_beside_published;
        totals.last_error = last_error_beside_.load();
    }
    totals.queued_blocks = data_channel_->size();
    return totals;
}
