// The USB 2.0 timing model through the real libftdi: the stream stays intact, the published
// libftdi rates come out, a host that stops asking fills the chip (the board then waits or loses
// bytes), the latency timer and the bus clock run in step with real time; and ftdi_readstream
// on the bus.
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <ftdi.h>
#include <gtest/gtest.h>

#include "vusb/vusb.h"
#include "vusb_test_support.hpp"

using namespace vusb_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double bridge_rate = 40e6;  // bytes/s

// A bridge on the USB 2.0 timing with a counter board at `rate` bytes/s (0: as fast as the chip
// takes them), opened by libftdi in synchronous FIFO mode with this read chunk.
struct TimedBridge {
    Device dev;
    Ftdi f;
    TimedBridge(double rate, bool overrun, int chunk, int chip = VUSB_CHIP_FT2232H)
        : dev(make_device("TB", "KRV", "PCB_QEL", chip, false)), f(make_ftdi()) {
        vusb_board_set_rate(dev.get(), rate / 12.0);
        vusb_board_set_overrun(dev.get(), overrun ? 1 : 0);
        vusb_device_set_timing(dev.get(), VUSB_TIMING_USB2_HS);
        vusb_device_attach(dev.get());
        const int pid = chip == VUSB_CHIP_FT232H ? 0x6014 : 0x6010;
        EXPECT_EQ(ftdi_usb_open_desc(f.get(), 0x0403, pid, nullptr, "TB"), 0);
        EXPECT_EQ(ftdi_set_latency_timer(f.get(), 2), 0);
        EXPECT_EQ(ftdi_set_bitmode(f.get(), 0xFF, BITMODE_SYNCFF), 0);
        EXPECT_EQ(ftdi_read_data_set_chunksize(f.get(), static_cast<unsigned>(chunk)), 0);
    }
    // Reads `total` bytes in calls of one transfer's payload.
    std::vector<std::uint8_t> read(std::size_t total, int chunk) {
        std::vector<std::uint8_t> out(total);
        const int size = chunk / 512 * 510;
        std::size_t got = 0;
        while (got < total) {
            const int r = ftdi_read_data(f.get(), out.data() + got,
                                         static_cast<int>(std::min<std::size_t>(
                                             static_cast<std::size_t>(size), total - got)));
            if (r < 0) {
                ADD_FAILURE() << "ftdi_read_data: " << r;
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
};

struct StreamCase {
    const char* name;
    int chip;
    int chunk;
};

class Usb2Stream : public BusTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Usb2Stream, ArrivesIntactFromAWaitingBoardAtTheBridgeRate) {
    const auto& c = GetParam();
    TimedBridge b(bridge_rate, false, c.chunk, c.chip);
    const auto got = b.read(2'000'000, c.chunk);
    ASSERT_EQ(got.size(), 2'000'000u);
    EXPECT_EQ(got, counter_stream(0, got.size()));
    const vusb_counters k = counters(b.dev.get());
    EXPECT_EQ(k.bytes_lost, 0u);
    // The board is the limit. Taken over the modelled time (the host's own gaps, long under a
    // sanitizer, left out): 40 MB/s less the turnarounds, a little more right after a gap (the
    // chip then holds 1020 bytes already).
    const double modelled_s = static_cast<double>(k.bus_ns - k.host_gap_ns) * 1e-9;
    const double mb_s = static_cast<double>(k.bytes_delivered) / modelled_s * 1e-6;
    EXPECT_GT(mb_s, 35.0);
    EXPECT_LT(mb_s, 43.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Usb2Stream,
                         ::testing::Values(StreamCase{"ft2232h_4k", VUSB_CHIP_FT2232H, 4096},
                                           StreamCase{"ft2232h_16k", VUSB_CHIP_FT2232H, 16384},
                                           StreamCase{"ft232h_4k", VUSB_CHIP_FT232H, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// libftdi's published synchronous read rates with a board that waits and is never the limit:
// 36.96 MiB/s at the default 4 KiB chunk, 41.29 MiB/s at 16 KiB (docs/vusb-timing.md).
struct CalibrationCase {
    const char* name;
    int chunk;
    double published_mib_s;
};

class Calibration : public BusTest, public ::testing::WithParamInterface<CalibrationCase> {};

// The host's own time between two transfers is part of the rate; on the reference machine it
// was about 1 us (libftdi's copying), under a sanitizer it is many times that. So the modelled
// time is taken without this host's gaps, with 1 us per transfer in their place.
TEST_P(Calibration, ReproducesThePublishedRateWithinTenPercent) {
    const auto& c = GetParam();
    TimedBridge b(0.0, false, c.chunk);
    const vusb_counters before = counters(b.dev.get());
    b.read(4'000'000, c.chunk);
    const vusb_counters after = counters(b.dev.get());
    const double transfers =
        static_cast<double>(after.bulk_in_transfers - before.bulk_in_transfers);
    const double modelled = static_cast<double>((after.bus_ns - before.bus_ns) -
                                                (after.host_gap_ns - before.host_gap_ns)) *
                            1e-9;
    const double bytes = static_cast<double>(after.bytes_delivered - before.bytes_delivered);
    const double rate = bytes / (modelled + transfers * 1e-6) / (1024.0 * 1024.0);
    EXPECT_NEAR(rate, c.published_mib_s, 0.1 * c.published_mib_s);
}

INSTANTIATE_TEST_SUITE_P(Chunks, Calibration,
                         ::testing::Values(CalibrationCase{"chunk_4k", 4096, 36.96},
                                           CalibrationCase{"chunk_16k", 16384, 41.29}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the host does not ask, the chip's 2 x 510 bytes fill in about 25 us; then a waiting
// board is held off (nothing lost), a free-running one loses what it writes.
class HostPause : public BusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostPause, FillsTheChipThenTheBoardWaitsOrLoses) {
    const bool overrun = GetParam();
    TimedBridge b(bridge_rate, overrun, 4096);
    b.read(100'000, 4096);
    const vusb_counters before = counters(b.dev.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the host is busy elsewhere
    b.read(100'000, 4096);
    const vusb_counters after = counters(b.dev.get());
    const double gap = static_cast<double>(after.host_gap_ns - before.host_gap_ns) * 1e-9;
    ASSERT_GE(gap, 0.02);
    const double lost = static_cast<double>(after.bytes_lost - before.bytes_lost);
    if (overrun) {
        // Everything the board wrote during the pause beyond the chip's buffer, give or take
        // the host's turnarounds and short gaps between the reads around it.
        EXPECT_GE(lost, bridge_rate * 0.02 - 1020.0);
        EXPECT_LE(lost, bridge_rate * (gap + 0.001));
    } else {
        EXPECT_EQ(lost, 0.0);
        EXPECT_GE(static_cast<double>(after.board_wait_ns - before.board_wait_ns) * 1e-9,
                  0.02 - 1020.0 / bridge_rate);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, HostPause, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "free_running" : "waiting"; });

TEST_F(BusTest, Usb2IdleReadEndsAfterTheLatencyTimerOnTheBusClock) {
    Device dev = make_device("LT", "KRV", "PCB_QEL", VUSB_CHIP_FT2232H, false);
    vusb_board_none(dev.get());
    vusb_device_set_timing(dev.get(), VUSB_TIMING_USB2_HS);
    vusb_device_attach(dev.get());
    Ftdi f = make_ftdi();
    ASSERT_EQ(ftdi_usb_open_desc(f.get(), 0x0403, 0x6010, nullptr, "LT"), 0);
    ASSERT_EQ(ftdi_set_latency_timer(f.get(), 4), 0);
    std::uint8_t buf[64];
    // The timer runs from the last packet: the first wait is shortened by the open's requests.
    ASSERT_EQ(ftdi_read_data(f.get(), buf, sizeof buf), 0);
    for (int i = 0; i < 3; ++i) {
        const vusb_counters before = counters(dev.get());
        ASSERT_EQ(ftdi_read_data(f.get(), buf, sizeof buf), 0) << "status-only packet";
        const vusb_counters after = counters(dev.get());
        // Modelled time only: the host's own time between the reads is not the timer's.
        const auto spent =
            (after.bus_ns - before.bus_ns) - (after.host_gap_ns - before.host_gap_ns);
        EXPECT_GE(spent, 4'000'000u - 100'000u);
        EXPECT_LE(spent, 4'000'000u + 100'000u);
    }
    EXPECT_EQ(counters(dev.get()).status_only_packets, 4u);
}

// The bus clock does not run ahead of real time: 8 MB at 40 MB/s take their 0.2 s.
TEST_F(BusTest, Usb2BusClockKeepsPaceWithRealTime) {
    TimedBridge b(bridge_rate, false, 16384);
    const auto start = Clock::now();
    b.read(8'000'000, 16384);
    const double real = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(real, 8e6 / bridge_rate - 0.01) << "ahead of real time by more than a sleep step";
}

// ftdi_readstream on the bus: the stream arrives intact, and a callback asking to stop ends it
// once the transfers in flight are back, not after libftdi's 5 s timeout.
struct ReadstreamState {
    std::vector<std::uint8_t> bytes;
    std::size_t want = 0;
    Clock::time_point stop_asked{};
};

int collect(uint8_t* buffer, int length, FTDIProgressInfo*, void* user) {
    auto* s = static_cast<ReadstreamState*>(user);
    if (s->bytes.size() >= s->want)
        return 1;
    s->bytes.insert(s->bytes.end(), buffer, buffer + length);
    if (s->bytes.size() >= s->want) {
        s->stop_asked = Clock::now();
        return 1;
    }
    return 0;
}

class Readstream : public BusTest, public ::testing::WithParamInterface<int> {};

TEST_P(Readstream, DeliversTheStreamAndStopsWhenTheCallbackAsks) {
    Device dev = make_device("RS", "KRV", "PCB_QEL", VUSB_CHIP_FT2232H, false);
    vusb_device_set_timing(dev.get(), GetParam());
    vusb_board_set_rate(dev.get(), bridge_rate / 12.0);
    vusb_device_attach(dev.get());
    Ftdi f = make_ftdi();
    ASSERT_EQ(ftdi_usb_open_desc(f.get(), 0x0403, 0x6010, nullptr, "RS"), 0);
    ReadstreamState s;
    s.want = 1'000'000;
    // libftdi ends with 1 when a whole wait passed without a packet (its normal end).
    ASSERT_GE(ftdi_readstream(f.get(), collect, &s, 8, 16), 0);
    const auto returned = Clock::now();
    ASSERT_GE(s.bytes.size(), s.want);
    // readstream purges before it starts the board: find where in the board's stream the first
    // byte was, from the first whole frame's counter.
    std::size_t first = 0;
    while (first + 12 <= s.bytes.size() && !(s.bytes[first] == 0xF0 && s.bytes[first + 1] == 0x0F))
        ++first;
    ASSERT_LT(first, 12u);
    const std::uint64_t k =
        s.bytes[first + 2] | (s.bytes[first + 3] << 8) |
        (static_cast<std::uint64_t>(s.bytes[first + 4] | (s.bytes[first + 5] << 8)) << 16);
    ASSERT_GE(12 * k, first);
    EXPECT_EQ(s.bytes, counter_stream(12 * k - first, s.bytes.size()));
    EXPECT_LT(returned - s.stop_asked, std::chrono::seconds(2))
        << "libftdi's own end of stream takes 5 s";
}

INSTANTIATE_TEST_SUITE_P(Timings, Readstream,
                         ::testing::Values(VUSB_TIMING_INSTANT, VUSB_TIMING_USB2_HS),
                         [](const auto& info) { return info.param == 0 ? "instant" : "usb2"; });

}  // namespace
