// Payload patterns of the emulated board: counter, plottable signal, byte script.
#include "board.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vusb/vusb.h"

namespace vusb {
namespace {

// Writes v little-endian, low byte first: 0x1234 becomes p[0] = 0x34, p[1] = 0x12. Every sample of
// every board frame goes through here.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// One period of five channels a person would like to plot: each channel completes a whole
// number of cycles per period so the loop is seamless.
std::vector<std::uint8_t> make_signal_period() {
    constexpr double two_pi = 6.283185307179586;
    // n is 65536 frames, so t steps from 0 up to (n - 1) / n and never reaches 1; frame n would
    // equal frame 0 again.
    const std::uint64_t n = Board::period_frames;
    std::vector<std::uint8_t> out(n * Board::frame_size);
    // A fixed seed for the linear congruential step makes the noise, and so the whole period,
    // identical in every run.
    std::uint32_t lcg = 12345;
    for (std::uint64_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / static_cast<double>(n);
        lcg = lcg * 1664525u + 1013904223u;
        // Bits 16..23 of the state give 0..255; subtracting 128 centres it on -128..127, so
        // channel 4's noise term stays within about ±2560.
        const double noise = static_cast<double>((lcg >> 16) & 0xFF) - 128.0;
        // Peak magnitudes are 8000, 6500, 6000, 6000 and about 5540, so each sample fits an int16
        // without clipping.
        const double s[5] = {
            8000.0 * std::sin(two_pi * 16.0 * t),
            5000.0 * std::sin(two_pi * 40.0 * t + 1.0) + 1500.0 * std::sin(two_pi * 400.0 * t),
            (std::fmod(t * 64.0, 1.0) < 0.5 ? 6000.0 : -6000.0),
            12000.0 * (std::fmod(t * 4.0, 1.0) - 0.5),
            3000.0 * std::sin(two_pi * 8.0 * t) + 20.0 * noise,
        };
        std::uint8_t* f = &out[k * Board::frame_size];
        f[0] = 0xF0;
        f[1] = 0x0F;
        for (std::size_t c = 0; c < 5; ++c) {
            // lround, then int16, then uint16 stores the two's-complement bit pattern: -6000 is
            // written as 0xE890.
            put16(f + 2 + 2 * c,
                  static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s[c]))));
        }
    }
    return out;
}

}  // namespace

// A function-local static is built once, on first use. Every signal board then points at this one
// vector.
const std::vector<std::uint8_t>& Board::signal_period() {
    static const std::vector<std::uint8_t> period = make_signal_period();
    return period;
}

// Frame k is the two header bytes, then k's low 16 bits, bits 16..31, the complement of the low 16
// bits, the low 16 bits of k * 0x9E37, and bits 32..47 or 0x0FF0 under VUSB_COUNTER_FALSE_SYNC.
// For k = 0x10002 the first three samples are 0x0002, 0x0001 and 0xFFFD.
void Board::counter_frame(std::uint64_t k, int flags, std::uint8_t out[12]) {
    out[0] = 0xF0;
    out[1] = 0x0F;
    put16(out + 2, static_cast<std::uint16_t>(k & 0xFFFF));
    put16(out + 4, static_cast<std::uint16_t>((k >> 16) & 0xFFFF));
    put16(out + 6, static_cast<std::uint16_t>(~k & 0xFFFF));
    put16(out + 8, static_cast<std::uint16_t>((k * 0x9E37u) & 0xFFFF));
    put16(out + 10, (flags & VUSB_COUNTER_FALSE_SYNC)
                        ? std::uint16_t{0x0FF0}
                        : static_cast<std::uint16_t>((k >> 32) & 0xFFFF));
}

void Board::select_none() {
    kind_ = Kind::none;
    own_.clear();
    pattern_ = nullptr;
    // A zero period marks kind none; end_ 0 means the board produces no position at all.
    period_ = 0;
    end_ = 0;
}

// Only lap 0 (k = 0..65535) is built here, so lap_ is reset to 0. copy patches in later laps as
// positions reach them.
void Board::select_counter(int flags) {
    kind_ = Kind::counter;
    flags_ = flags;
    own_.resize(period_frames * frame_size);
    for (std::uint64_t k = 0; k < period_frames; ++k) {
        counter_frame(k, flags, &own_[k * frame_size]);
    }
    pattern_ = own_.data();
    period_ = own_.size();
    end_ = endless;
    lap_ = 0;
}

void Board::select_signal() {
    kind_ = Kind::signal;
    own_.clear();
    // The signal repeats its bytes exactly, so it borrows the shared period and needs no per-lap
    // patching.
    pattern_ = signal_period().data();
    period_ = signal_period().size();
    end_ = endless;
}

void Board::select_script(const std::uint8_t* bytes, std::size_t count, bool repeat) {
    // An empty script becomes kind none rather than a zero-length period.
    if (count == 0) {
        select_none();
        return;
    }
    kind_ = Kind::script;
    own_.assign(bytes, bytes + count);
    pattern_ = own_.data();
    period_ = count;
    // A one-shot script ends at count, so end() reports the first position it never produces.
    end_ = repeat ? endless : count;
}

// Only the samples that depend on k >> 16 change from one lap to the next.
void Board::patch_lap(std::uint64_t lap) {
    // For k = lap * 65536 + j, (k >> 16) & 0xFFFF is lap & 0xFFFF and (k >> 32) & 0xFFFF is (lap
    // >> 16) & 0xFFFF. Samples 0, 2 and 3 depend only on k's low 16 bits, which is j.
    const auto s1 = static_cast<std::uint16_t>(lap & 0xFFFF);
    const auto s4 = static_cast<std::uint16_t>((lap >> 16) & 0xFFFF);
    // Under false sync, sample 4 holds the constant 0x0FF0 and must stay untouched.
    const bool patch_s4 = (flags_ & VUSB_COUNTER_FALSE_SYNC) == 0;
    for (std::uint64_t k = 0; k < period_frames; ++k) {
        std::uint8_t* f = &own_[k * frame_size];
        put16(f + 4, s1);
        if (patch_s4)
            put16(f + 10, s4);
    }
    lap_ = lap;
}

void Board::copy(std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
        // pos is a byte offset into the endless stream. With a counter period of 786432 bytes, pos
        // 786440 gives lap 1 and offset 8.
        const std::uint64_t lap = pos / period_;
        const std::uint64_t off = pos % period_;
        if (kind_ == Kind::counter && lap != lap_)
            patch_lap(lap);
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, period_ - off));
        std::memcpy(dst, pattern_ + off, take);
        dst += take;
        pos += take;
        n -= take;
    }
}

}  // namespace vusb
