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
#include "vusb/vusb.h"

namespace vusb {

using Clock = std::chrono::steady_clock;

inline constexpr int max_channels = 2;
inline constexpr std::uint32_t packet_size = 512;
inline constexpr std::uint32_t packet_payload = packet_size - 2;

// A bulk IN transfer in progress: advanced by Device::step_in until it completes.
struct InTransfer {
    std::uint8_t* buf = nullptr;
    int len = 0;
    int got = 0;
    int error = 0;  // libusb error code once completed with an error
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

    struct Channel {
        std::uint8_t latency_ms = 16;
        std::uint8_t bitmode = 0;
        std::uint8_t bitmask = 0;
        bool driver_bound = true;
        const void* claimed_by = nullptr;
        std::deque<std::pair<std::uint64_t, std::uint64_t>> fifo;  // (stream position, length)
        std::uint64_t level = 0;
        Clock::time_point last_packet{};
    };

    struct ControlRule {
        int value = -1;
        int error = 0;
    };

    // --- identity and plug state
    int chip;
    std::uint16_t vid, pid, bcd;
    int channels;
    std::uint8_t bus = 1;
    std::uint8_t fixed_address = 0;
    std::uint8_t address = 0;
    int order_key = 0;
    std::uint64_t attach_seq = 0;
    std::uint64_t generation = 0;  // bumped at every attach and detach
    bool attached = false;
    std::array<std::vector<std::uint16_t>, 4> strings;  // [1..3] used
    std::array<bool, 4> string_present{};

    // --- chip and board
    std::array<Channel, max_channels> chan;
    std::uint32_t fifo_size;
    Board board;
    std::uint64_t phase = 0;
    std::uint64_t board_pos = 0;
    double rate_bytes_per_s = 0.0;
    double credit = 0.0;
    Clock::time_point board_ref{};
    bool board_running = true;
    bool overrun = false;
    bool require_syncff = true;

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
    std::uint64_t detach_at = 0;  // absolute transfer number, 0 = off

    // --- observation
    vusb_counters counters{};
    std::vector<vusb_control_record> log;
    std::uint64_t logged = 0;

    std::mutex mutex;
    std::condition_variable cv;

    // All below: caller holds `mutex`.
    bool plugged(std::uint64_t gen) const { return attached && gen == generation; }
    void reset_chip_state(Clock::time_point now);
    void restart_board();
    void purge_in(int iface);
    // Runs the board up to `now`: what it produced since the last look lands in the FIFO.
    void produce(Clock::time_point now);
    // Checks the per-transfer faults at the start of a bulk IN transfer; returns the error or 0.
    // Sets `unplug` when this transfer is the one that pulls the cable.
    int begin_in(bool& unplug);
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
    void emit(Channel& ch, InTransfer& t, std::uint32_t n, Clock::time_point now);
};

}  // namespace vusb
