// Bulk IN transfers kept queued on the bridge's data endpoint, handed on as one stream of payload.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ftdi_context;
struct libusb_transfer;

// Owns `count` libusb transfers of `size` bytes on the IN endpoint of an open libftdi context,
// allocated on first use and freed with the object. While reading, every transfer that is not
// holding unread payload stays submitted, so the bus keeps moving data while the reader assembles
// what came: with one synchronous read at a time the bus idles between reads, and a board that
// cannot wait overruns the chip's two 512-byte buffers within 25 us at 40 MB/s. Payload is handed
// on in submission order with the two status bytes of every packet taken out, as libftdi does.
// A transfer that fails costs its own bytes only; one that is cancelled keeps what it received.
// Thread contract: not thread-safe; the owner serialises every call, and every libusb call on the
// context that may run its callbacks (libusb runs them in whichever thread handles events).
class UsbStream {
public:
    UsbStream(std::size_t count, std::size_t size) noexcept : count_(count), size_(size) {}
    ~UsbStream();

    UsbStream(const UsbStream&) = delete;
    UsbStream& operator=(const UsbStream&) = delete;

    // Up to `size` bytes of payload into `buffer`: what has arrived, else waits up to `wait` for
    // a transfer to come back (submitting every idle one first). Returns the count; 0 when
    // nothing came within the wait or a transfer came back empty (the chip sends a status-only
    // packet once per latency period while it has nothing: met_idle_chip() tells); a negative
    // libusb code once for a transfer that failed, after the payload it brought; NO_DEVICE when
    // the board is gone; libftdi's -666 when the context has no open device.
    int read(ftdi_context* ftdi, std::uint8_t* buffer, int size, std::chrono::milliseconds wait);
    // Whether the last read returned 0 because a transfer came back with status bytes only.
    bool met_idle_chip() const noexcept { return drained_; }
    // Whether the next read reports a failed transfer (no payload comes before it).
    bool failure_next() const noexcept;
    // Cancels every transfer in flight and waits until all came back. What they received stays
    // queued, in order, for the next read (or take_queued).
    void quiesce(ftdi_context* ftdi);
    // Payload that arrived and was not read yet, up to the first failure still to be told:
    // copied out without touching USB. has_queued() is true exactly when take_queued copies.
    int take_queued(std::uint8_t* buffer, int size) noexcept;
    bool has_queued() const noexcept;
    // When the transfer that brought the bytes of the last read came back: steady clock and
    // system clock, in ns since their epochs.
    std::int64_t last_arrival_monotonic_ns() const noexcept { return last_arrival_monotonic_ns_; }
    std::int64_t last_arrival_wall_ns() const noexcept { return last_arrival_wall_ns_; }
    // Forgets the payload that arrived and was not read (the chip was purged); quiesce first so
    // that none is still arriving. Returns how many of the forgotten transfers had failed.
    std::uint64_t discard() noexcept;

private:
    enum class State { idle, in_flight, back };
    struct Slot {
        UsbStream* owner = nullptr;
        libusb_transfer* transfer = nullptr;
        std::vector<std::uint8_t> buffer;
        State state = State::idle;
        int status = 0;
        std::size_t offset = 0;  // payload read so far
        std::size_t length = 0;  // payload bytes, status bytes taken out
        std::int64_t arrived_monotonic_ns = 0;
        std::int64_t arrived_wall_ns = 0;
    };

    static void on_complete(libusb_transfer* transfer);
    static bool failed(const Slot& slot) noexcept;
    bool allocate(ftdi_context* ftdi);
    void recover_from_stall(ftdi_context* ftdi);
    int submit_idle(ftdi_context* ftdi);
    int handle_events(ftdi_context* ftdi, std::chrono::milliseconds wait);
    Slot& front() noexcept { return slots_[order_[head_]]; }
    void pop_front() noexcept;

    std::size_t count_;
    std::size_t size_;
    std::vector<Slot> slots_;
    // Slot numbers in submission order: order_[head_] .. for `queued_` entries, a ring.
    std::vector<std::size_t> order_;
    std::size_t head_ = 0;
    std::size_t queued_ = 0;
    std::size_t packet_size_ = 512;
    int completed_ = 0;     // set by on_complete for libusb's event loop
    int submit_error_ = 0;  // a failed submission not told yet
    bool drained_ = false;  // the last read met a transfer with status bytes only
    std::int64_t last_arrival_monotonic_ns_ = 0;
    std::int64_t last_arrival_wall_ns_ = 0;
};
