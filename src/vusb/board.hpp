// The payload source behind an emulated bridge: maps stream positions to bytes by copying from
// precomputed patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vusb {

// Byte stream of one board as a function of position (frame k at [12k, 12k + 12)). Copies are
// memcpy from a precomputed period; the counter pattern patches its high-order samples once per
// period (65536 frames), which is why `copy` is not const and positions must be read in
// ascending order (the chip's FIFO only ever moves forward).
// Thread contract: none; the owning Device serialises every call under its mutex.
class Board {
public:
    enum class Kind { none, counter, signal, script };

    static constexpr std::uint64_t endless = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::uint64_t frame_size = 12;
    static constexpr std::uint64_t period_frames = 65536;

    void select_none();
    void select_counter(int flags);
    void select_signal();
    void select_script(const std::uint8_t* bytes, std::size_t count, bool repeat);

    Kind kind() const { return kind_; }
    // First position the board never produces (end of a one-shot script), or `endless`.
    std::uint64_t end() const { return end_; }
    void copy(std::uint64_t pos, std::uint8_t* dst, std::size_t n);

    static void counter_frame(std::uint64_t k, int flags, std::uint8_t out[12]);
    // One period of the signal board's stream.
    static const std::vector<std::uint8_t>& signal_period();

private:
    void patch_lap(std::uint64_t lap);

    Kind kind_ = Kind::none;
    int flags_ = 0;
    std::vector<std::uint8_t> own_;          // counter (patched per lap) or script bytes
    const std::uint8_t* pattern_ = nullptr;  // own_ or the shared signal period
    std::uint64_t period_ = 0;               // bytes; 0 for kind none
    std::uint64_t end_ = 0;
    std::uint64_t lap_ = 0;  // counter: the lap own_ currently holds
};

}  // namespace vusb
