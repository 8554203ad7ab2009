// Model of one emulated FTDI bridge (descriptors, strings, channels, FIFO, latency timer, faults,
// counters) with its board.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "board.hpp"
#include "chips.hpp"
#include "vusb/vusb.h"

namespace vusb {

using Clock = std::chrono::steady_clock;

inline constexpr int max_channels = 2;
inline constexpr std::uint32_t packet_size = 512;
inline constexpr std::uint32_t packet_payload = packet_size - 2;

// Host-side constants of the USB 2.0 timing model (docs/vusb-timing.md).
namespace usb2 {
inline constexpr auto microframe = std::chrono::nanoseconds(125000);
inline constexpr int packets_per_microframe = 13;  // bulk, 512 bytes, high speed
// Completion of a synchronous transfer to the next one queued: completion interrupt, wake-up of
// the caller, the next submission (fitted, see the note).
inline constexpr auto turnaround = std::chrono::nanoseconds(13000);
// A control transfer takes one microframe (not measured on a real chip).
inline constexpr auto control_time = microframe;
// The bus clock may run ahead of real time by this much before a call sleeps.
inline constexpr auto sleep_step = std::chrono::milliseconds(2);
// Real time the emulator lost (a late wake-up, a slow call) is made up for at most this much.
inline constexpr auto max_lag = std::chrono::milliseconds(5);
}  // namespace usb2

// A bulk IN transfer in progress: advanced by Device::step_in until it completes.
struct InTransfer {
    std::uint8_t* buf = nullptr;
    int len = 0;
    int got = 0;
    int error = 0;  // libusb error code once completed with an error
    // An injected fault that strikes once `packets` reaches `fail_after` (0: none).
    int fail_error = 0;
    int fail_after = 0;
    int packets = 0;  // packets received so far
};

// One emulated chip and the board behind its interface 0. Shared (std::shared_ptr) by the
// control-API handle, the bus while attached, and every libusb object that refers to it, so it
// outlives whichever of them goes first.
// Thread contract: every member is guarded by `mutex`; `cv` is notified on anything a blocked
// reader may be waiting for (unplug, purge, board or fault change). The bus lock, when both are
// needed, is taken before this one.
class Device {
public:
    explicit Device(int chip);

    enum class Timing { instant = VUSB_TIMING_INSTANT, usb2 = VUSB_TIMING_USB2_HS };

    struct Channel {
        std::uint8_t latency_ms = 16;
        std::uint8_t bitmode = 0;
        std::uint8_t bitmask = 0;
        bool driver_bound = true;
        bool in_halted = false;  // a stalled bulk IN endpoint stays halted until cleared
        bool out_halted = false;
        const void* claimed_by = nullptr;
        std::deque<std::pair<std::uint64_t, std::uint64_t>> fifo;  // (stream position, length)
        std::uint64_t level = 0;
        Clock::time_point last_packet{};
        // usb2: the chip's IN side is simulated up to `sim`; the next packet goes no earlier
        // than `next_slot`.
        Clock::time_point sim{};
        Clock::time_point next_slot{};
    };

    struct ControlRule {
        int value = -1;
        int error = 0;
    };

    // --- identity and plug state
    const ChipModel* model;
    int chip;
    std::uint16_t vid, pid, bcd;
    int channels;
    std::uint8_t bus = 1;
    std::uint8_t fixed_address = 0;
    std::uint8_t address = 0;
    std::uint8_t port = 0;  // port of the root hub, assigned at attach
    int order_key = 0;
    std::uint64_t attach_seq = 0;
    std::uint64_t generation = 0;  // bumped at every attach and detach
    bool attached = false;
    std::array<std::vector<std::uint16_t>, 4> strings;  // [1..3] used
    std::array<bool, 4> string_present{};

    // --- chip and board
    std::array<Channel, max_channels> chan;
    std::uint32_t fifo_size;
    bool fifo_size_set = false;  // set explicitly: also the sync-mode buffer under usb2 timing
    Board board;
    std::uint64_t phase = 0;
    std::uint64_t board_pos = 0;
    double rate_bytes_per_s = 0.0;
    double credit = 0.0;
    Clock::time_point board_ref{};
    bool board_running = true;
    bool overrun = false;
    bool require_syncff = true;

    // --- timing. Under usb2 every time point of the chip and the board (board_ref, last_packet,
    // sim, next_slot) is on the bus clock, whose present is `bus_now`: it advances by the modelled
    // time of what the bus did plus the real time the host spent between calls.
    Timing timing = Timing::instant;
    Clock::time_point bus_now{};
    Clock::time_point bus_origin{};  // bus_now when counting started (counters.bus_ns)
    Clock::time_point host_left{};   // real time the last call on this device returned
    Clock::time_point call_real{};   // real and bus time when the outermost call entered
    Clock::time_point call_bus{};
    int calls_inside = 0;
    Clock::duration lag{};  // modelled in-call time not yet spent in real time
    std::int64_t microframe_index = -1;
    int microframe_packets = 0;

    // --- faults
    int fail_open = 0;
    int fail_claim = 0;
    std::array<int, 4> fail_string{};
    std::array<ControlRule, 256> fail_control{};
    int fail_in_error = 0;
    std::uint64_t fail_in_from = 0;  // transfer number (1-based, absolute) of the first failure
    std::uint64_t fail_in_count = 0;
    int random_error = 0;
    double random_probability = 0.0;
    std::mt19937_64 random_gen;
    std::uint32_t short_payload = 0;
    std::uint32_t fault_packets = 0;  // packets a transfer receives before its fault strikes
    std::uint64_t detach_at = 0;      // absolute transfer number, 0 = off

    // --- observation
    vusb_counters counters{};
    std::vector<vusb_control_record> log;
    std::uint64_t logged = 0;

    std::mutex mutex;
    std::condition_variable cv;

    // All below: caller holds `mutex`.
    // The present of the device's clock: real time, or the bus clock under usb2.
    Clock::time_point now() const { return timing == Timing::usb2 ? bus_now : Clock::now(); }
    void set_timing(Timing t);
    std::uint32_t in_capacity() const;
    // usb2: a host call enters / leaves the library for this device. Entering adds the host's
    // real time since the last call to the bus clock; leaving returns the real time point the
    // call should sleep until so the bus does not run ahead of real time (or a past one).
    void host_enter();
    // `may_sleep` false (a call that never blocks, as a submit): the lead is kept for later.
    Clock::time_point host_leave(bool may_sleep = true);
    // usb2: a call that slept until `until` woke now; a late wake-up is the emulator's, not the
    // host's, and is made up for by the following calls.
    void host_woke(Clock::time_point until);
    // usb2: serves the IN transfer `t` from bus time `start` until it completes (true, `done_at`
    // set) or the bus clock reaches `horizon` (false; progress kept in `t`).
    bool serve_in(int iface, InTransfer& t, Clock::time_point start, Clock::time_point horizon,
                  Clock::time_point& done_at);
    bool plugged(std::uint64_t gen) const { return attached && gen == generation; }
    void reset_chip_state(Clock::time_point now);
    void restart_board();
    void purge_in(int iface);
    // Runs the board up to `now`: what it produced since the last look lands in the FIFO.
    void produce(Clock::time_point now);
    // Checks the halt and the per-transfer faults at the start of a bulk IN transfer on `iface`;
    // returns the error that ends it at once (a halted endpoint, the unplug, a device that does
    // not answer) or 0. Any other injected fault goes into `t`, to strike after fault_packets of
    // its packets. Sets `unplug` when this transfer is the one that pulls the cable.
    int begin_in(int iface, bool& unplug, InTransfer& t);
    // Advances `t`; returns true when it completed, else sets `wake` to when to look again.
    bool step_in(int iface, InTransfer& t, Clock::time_point now, Clock::time_point& wake);
    // Standard and vendor control requests on the default pipe; returns bytes or a libusb error.
    int control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                std::uint16_t index, std::uint8_t* data, std::uint16_t length);
    void fill_device_descriptor(void* desc) const;  // struct libusb_device_descriptor*

private:
    int control_unlogged(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint8_t* data, std::uint16_t length);
    int string_descriptor(std::uint8_t idx, std::uint8_t* data, std::uint16_t length);
    int standard_request(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint8_t* data, std::uint16_t length);
    Channel* endpoint_channel(std::uint16_t endpoint, bool& in);
    void emit(Channel& ch, InTransfer& t, std::uint32_t n, Clock::time_point now);
    // Ends `t` with its injected fault once it received the packets the fault waits for.
    static bool fault_strikes(Channel& ch, InTransfer& t);
    bool board_writing(int iface) const;
    // usb2: when the board will have put a full packet's payload into the IN buffer.
    Clock::time_point fill_time(Clock::time_point now) const;
    // usb2: the first bus slot at or after `t` (packet spacing, 13 per microframe).
    Clock::time_point slot_at(const Channel& ch, Clock::time_point t) const;
    void take_slot(Channel& ch, Clock::time_point t);
};

}  // namespace vusb
