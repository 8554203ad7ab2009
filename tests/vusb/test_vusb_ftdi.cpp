// The virtual USB bus as the real libftdi sees it: binding, open sequence, stream, latency timer,
// back-pressure, strings, faults.
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include "vusb/vusb.h"
#include "vusb_test_support.hpp"

using namespace vusb_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int pid_of(int chip) {
    return chip == VUSB_CHIP_FT232H ? 0x6014 : 0x6010;
}

// Opens the device with this serial on `iface` and switches it to synchronous FIFO mode.
int open_syncff(ftdi_context* f, const char* serial, int chip = VUSB_CHIP_FT2232H,
                ftdi_interface iface = INTERFACE_A) {
    // The interface is set before the open because the open claims the interface the context
    // names. A second context naming the same channel therefore gets -5 in OpenSequence.
    if (int r = ftdi_set_interface(f, iface); r != 0)
        return r;
    if (int r = ftdi_usb_open_desc(f, 0x0403, pid_of(chip), nullptr, serial); r != 0)
        return r;
    // Mask 0xFF with SYNCFF reaches the device as value 0x40FF of request 0x0B, as the expected
    // log in OpenSequence shows.
    return ftdi_set_bitmode(f, 0xFF, BITMODE_SYNCFF);
}

// Reads `total` bytes in calls of `chunk`; stops at the first error, and at the first zero
// return (an idle latency period) when `stop_on_zero`.
std::vector<std::uint8_t> read_bytes(ftdi_context* f, std::size_t total, int chunk,
                                     int* last = nullptr, bool stop_on_zero = true) {
    // The vector is sized to the full request up front, and each read writes straight into its
    // unfilled tail. For example, with total 1000 and chunk 777, the calls ask for 777 and then
    // for min(777, 223) = 223.
    std::vector<std::uint8_t> out(total);
    std::size_t got = 0;
    int r = 0;
    while (got < total) {
        r = ftdi_read_data(f, out.data() + got,
                           static_cast<int>(std::min<std::size_t>(chunk, total - got)));
        // A negative return always ends the loop. A zero return ends it only when stop_on_zero is
        // set; otherwise the zero adds nothing and the loop asks again.
        if (r < 0 || (r == 0 && stop_on_zero))
            break;
        got += static_cast<std::size_t>(r);
    }
    // This shrinks the vector to what actually arrived, so a caller that stopped on an idle period
    // gets fewer than total bytes.
    out.resize(got);
    if (last != nullptr)
        *last = r;
    return out;
}

using Record = vusb_control_record;

// The log is capped at 256 records. The emulator's returned count is clamped to the buffer size,
// so resize can only shrink the vector, never expose unfilled slots.
std::vector<Record> vendor_log(vusb_device* d) {
    std::vector<Record> log(256);
    log.resize(
        std::min<std::size_t>(vusb_device_control_log(d, log.data(), log.size(), 0), log.size()));
    return log;
}

// Only the four setup fields are compared. The caller checks the result field separately.
bool same_request(const Record& a, const Record& b) {
    return a.request_type == b.request_type && a.request == b.request && a.value == b.value &&
           a.index == b.index;
}

// Each record is formatted as type, request, value, index and result, for example "{40 09 0002
// 0001 -> 0} ", so a failed comparison prints the whole sequence.
std::string describe(const std::vector<Record>& log) {
    std::string s;
    char buf[64];
    for (const auto& r : log) {
        std::snprintf(buf, sizeof buf, "{%02x %02x %04x %04x -> %d} ", r.request_type, r.request,
                      r.value, r.index, r.result);
        s += buf;
    }
    return s;
}

}  // namespace

// ---- binding -------------------------------------------------------------------------------

// If the real libusb were bound instead, every other test would be talking to hardware (or
// nothing).
TEST(Binding, LibftdiCallsTheEmulator) {
    // RTLD_DEFAULT resolves the name the way the process's own lookup does, so this finds the
    // libusb_init that libftdi's calls will actually reach.
    void* sym = dlsym(RTLD_DEFAULT, "libusb_init");
    ASSERT_NE(sym, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(sym, &info), 0);
    // The global lookup of vusb_magic must give the same address the test linked against.
    // Otherwise two copies of the emulator would be loaded.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "vusb_magic"), reinterpret_cast<void*>(&vusb_magic));
    void* own = dlsym(RTLD_DEFAULT, "vusb_magic");
    Dl_info own_info{};
    ASSERT_NE(dladdr(own, &own_info), 0);
    // Both symbols coming from the same file means libusb_init is defined by the emulator's object
    // and not by a separately loaded libusb.
    EXPECT_STREQ(info.dli_fname, own_info.dli_fname)
        << "libusb_init resolves to " << info.dli_fname;

    // Every mapping of a file named like libusb-1.0.so is collected from the process map. Paths
    // are deduplicated because one shared object normally occupies several mappings, one per
    // segment.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int libusb_objects = 0;
    std::string own_path = own_info.dli_fname;
    std::vector<std::string> seen;
    while (std::getline(maps, line)) {
        if (line.find("libusb-1.0.so") == std::string::npos)
            continue;
        // The pathname column of a maps line is the first field that starts with '/', so this
        // takes the full file path.
        const auto path = line.substr(line.find('/'));
        if (std::find(seen.begin(), seen.end(), path) == seen.end())
            seen.push_back(path);
    }
    libusb_objects = static_cast<int>(seen.size());
    EXPECT_EQ(libusb_objects, 1) << "more than one libusb is mapped";

    // And libftdi really goes through it: its context shows up in the emulator's count.
    vusb_bus_stats before{}, during{};
    // A snapshot is taken before any context exists. The second snapshot is taken inside the
    // block, while f is still alive.
    vusb_bus_stats_get(&before, sizeof before);
    {
        Ftdi f = make_ftdi();
        ASSERT_NE(f, nullptr);
        vusb_bus_stats_get(&during, sizeof during);
    }
    // The single Ftdi created in the block must account for exactly one more open context in the
    // emulator's bookkeeping.
    EXPECT_EQ(during.contexts_open, before.contexts_open + 1);
}

// ---- open sequence and requests ------------------------------------------------------------

struct OpenCase {
    // The name field becomes the test instance's suffix, through the lambda in the suite
    // instantiation.
    const char* name;
    int chip;
    ftdi_interface iface;
    // This is the wIndex every request of the sequence carries: 1 for interface A and 2 for
    // interface B.
    std::uint16_t index;
    // This is the chip type libftdi must record in the context after the open.
    int type;
};

class OpenSequence : public BusTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenSequence, SendsTheRequestsOfAStreamingSetupWithTheirValues) {
    const OpenCase& c = GetParam();
    Device dev = make_device("SEQ1", "KRV", "PCB_QEL", c.chip);
    Ftdi f = make_ftdi();
    ASSERT_EQ(ftdi_set_interface(f.get(), c.iface), 0);
    ASSERT_EQ(ftdi_usb_open_desc(f.get(), 0x0403, pid_of(c.chip), nullptr, "SEQ1"), 0);
    // libftdi fills type and max_packet_size from the device during the open, so these checks show
    // how the emulated descriptors were read.
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->max_packet_size, 512u);
    ASSERT_EQ(ftdi_set_bitmode(f.get(), 0xFF, BITMODE_SYNCFF), 0);
    ASSERT_EQ(ftdi_set_latency_timer(f.get(), 2), 0);
    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(f.get(), &latency), 0);
    EXPECT_EQ(latency, 2);
    // One tcioflush produces two purge requests, host-to-chip (value 1) first and chip-to-host
    // (value 2) second. The expected list checks that order.
    ASSERT_EQ(ftdi_tcioflush(f.get()), 0);

    // The index is folded into every expected record. The baud request instead carries 0x0200 |
    // index, for example 0x0202 on interface B.
    const std::uint16_t i = c.index;
    // The log is compared position by position, so the order of these records is part of what the
    // test requires. Only the latency read-back expects a nonzero result, the one byte it returns.
    const std::vector<Record> expected = {
        {0x40, 0x00, 0x0000, i, 0, 0},  // reset inside open
        {0x40, 0x03, 0x04E2, static_cast<std::uint16_t>(0x0200 | i), 0,
         0},                            // 9600 baud on an H chip
        {0x40, 0x0B, 0x40FF, i, 0, 0},  // synchronous FIFO, all pins
        {0x40, 0x09, 0x0002, i, 0, 0},  // latency 2 ms
        {0xC0, 0x0A, 0x0000, i, 1, 1},  // latency read back
        {0x40, 0x00, 0x0001, i, 0, 0},  // purge host->chip
        {0x40, 0x00, 0x0002, i, 0, 0},  // purge chip->host
    };
    const std::vector<Record> log = vendor_log(dev.get());
    // The lengths are checked before the loop so that expected is never indexed past its end, and
    // the full log is printed on a mismatch.
    ASSERT_EQ(log.size(), expected.size()) << describe(log);
    for (std::size_t k = 0; k < log.size(); ++k) {
        EXPECT_TRUE(same_request(log[k], expected[k]) && log[k].result == expected[k].result)
            << "request " << k << ": " << describe(log);
    }
    vusb_counters seen = counters(dev.get());
    EXPECT_EQ(seen.claims, 1u);
    EXPECT_EQ(seen.handles_open, 1u);
    // The per-channel latency, bitmode and purge counters are checked only for interface A cases;
    // B cases skip them.
    if (c.iface != INTERFACE_B) {
        EXPECT_EQ(seen.latency_ms, 2);
        EXPECT_EQ(seen.bitmode, BITMODE_SYNCFF);
        EXPECT_EQ(seen.purges_chip_to_host, 1u);
    }

    {
        // The same channel from a second context: the interface is taken.
        Ftdi other = make_ftdi();
        // The return of ftdi_set_interface is ignored; the open on the next line carries the
        // check.
        ftdi_set_interface(other.get(), c.iface);
        EXPECT_EQ(ftdi_usb_open_desc(other.get(), 0x0403, pid_of(c.chip), nullptr, "SEQ1"), -5);
        // Only the FT2232H has a second channel, so the FT232H case stops after the refused open.
        if (c.chip == VUSB_CHIP_FT2232H) {
            // ... while the other channel of the same chip is free.
            Ftdi b = make_ftdi();
            ftdi_set_interface(b.get(), c.iface == INTERFACE_B ? INTERFACE_A : INTERFACE_B);
            // Both extra contexts are destroyed at the end of this block, before the counters are
            // reset. The release and handle counts below therefore reflect f alone.
            EXPECT_EQ(ftdi_usb_open_desc(b.get(), 0x0403, pid_of(c.chip), nullptr, "SEQ1"), 0);
        }
    }
    // Counters are zeroed here so that the checks after ftdi_usb_close see only what the close
    // itself did.
    vusb_device_reset_counters(dev.get());
    EXPECT_EQ(ftdi_usb_close(f.get()), 0);
    seen = counters(dev.get());
    EXPECT_EQ(seen.releases, 1u);
    EXPECT_EQ(seen.handles_open, 0u);
    EXPECT_EQ(seen.control_requests, 0u) << "closing sends no request";
}

TEST_F(BusTest, SecondInterfaceOfASingleChannelChipDoesNotExist) {
    Device dev = make_device("ONE", "KRV", "PCB_QEL", VUSB_CHIP_FT232H);
    Ftdi f = make_ftdi();
    ftdi_set_interface(f.get(), INTERFACE_B);
    // Asking an FT232H for interface B fails with the same -5 as opening a channel that is already
    // taken.
    EXPECT_EQ(ftdi_usb_open_desc(f.get(), 0x0403, 0x6014, nullptr, "ONE"), -5);
}

// Each instance is named by its name field, for example OpenSequence tests ending in FT2232H_B.
INSTANTIATE_TEST_SUITE_P(
    Chips, OpenSequence,
    ::testing::Values(OpenCase{"FT2232H_A", VUSB_CHIP_FT2232H, INTERFACE_A, 1, TYPE_2232H},
                      OpenCase{"FT2232H_B", VUSB_CHIP_FT2232H, INTERFACE_B, 2, TYPE_2232H},
                      OpenCase{"FT232H", VUSB_CHIP_FT232H, INTERFACE_A, 1, TYPE_232H}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stream integrity ----------------------------------------------------------------------

struct StreamCase {
    const char* name;
    // This is the buffer size passed to every ftdi_read_data call in the case.
    int read_size;
    // This is the starting offset in the board's byte stream; counter_stream(phase, n, flags)
    // regenerates the same bytes for comparison.
    std::uint64_t phase;
    int flags;  // counter flags
    // This is passed to vusb_device_set_short_packets; 0 leaves packets full.
    std::uint32_t short_payload;
    double rate;  // frames/s, 0 = unthrottled
    // This is the minimum number of bytes to collect. The last read can overshoot it by up to
    // read_size minus one.
    std::size_t total;
};

class StreamIntegrity : public BusTest, public ::testing::WithParamInterface<StreamCase> {};

// libftdi strips two status bytes per 512-byte packet and keeps leftovers between calls; any
// mistake in the packet framing shows up as a byte that differs from the board's stream.
TEST_P(StreamIntegrity, ConcatenatedReadsEqualTheBoardStream) {
    const StreamCase& c = GetParam();
    Device dev = make_device("S1");
    // The board is configured before the host opens, so the very first packet already follows the
    // case's settings.
    vusb_board_counter(dev.get(), c.flags);
    vusb_board_set_phase(dev.get(), c.phase);
    vusb_board_set_rate(dev.get(), c.rate);
    vusb_device_set_short_packets(dev.get(), c.short_payload);
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "S1"), 0);
    ASSERT_EQ(ftdi_set_latency_timer(f.get(), 2), 0);

    // A paced board's packets are short only when the host asks before a packet's worth has
    // gathered, which a busy host can miss for a while: then it reads on (up to a bound) until
    // one was.
    const bool short_wanted = c.rate > 0.0 || c.short_payload > 0;
    // Reading goes on past total only while short packets are expected and none has been counted
    // yet, and at most up to 100 × total. For example, the paced case stops by 600000 bytes.
    const auto more_wanted = [&](std::size_t got) {
        return got < c.total ||
               (short_wanted && got < 100 * c.total && counters(dev.get()).short_packets == 0);
    };
    std::vector<std::uint8_t> got;
    got.reserve(c.total);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(c.read_size));
    while (more_wanted(got.size())) {
        // A zero return (idle period) adds nothing and the loop asks again. Any negative return
        // ends the test.
        const int r = ftdi_read_data(f.get(), buf.data(), c.read_size);
        ASSERT_GE(r, 0);
        got.insert(got.end(), buf.begin(), buf.begin() + r);
    }
    // The expected stream is built for exactly got.size(), including any overshoot, so the size
    // assertion only guards the comparison below.
    const auto want = counter_stream(c.phase, got.size(), c.flags);
    ASSERT_EQ(got.size(), want.size());
    const auto mismatch = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_EQ(mismatch.first, got.end())
        << "first wrong byte at " << (mismatch.first - got.begin());
    if (short_wanted) {
        EXPECT_GT(counters(dev.get()).short_packets, 0u) << "the packets were meant to be short";
    }
}

// 510 is one 512-byte packet minus its two status bytes, and 511 leaves a one-byte leftover in
// every call. 4080 is eight payloads, and 4096 ends each call 16 bytes into a ninth. The two phase
// cases start 1001 and 999 bytes before frame 65536 and frame 2^32, so their reads cross those
// frame counts.
INSTANTIATE_TEST_SUITE_P(
    Reads, StreamIntegrity,
    ::testing::Values(
        StreamCase{"one_byte", 1, 0, 0, 0, 0, 20000},
        StreamCase{"one_frame", 12, 0, 0, 0, 0, 100000},
        StreamCase{"odd_size_mid_frame_start", 100, 5, 0, 0, 0, 100000},
        StreamCase{"packet_payload", 510, 0, 0, 0, 0, 100000},
        StreamCase{"packet_payload_plus_one", 511, 7, 0, 0, 0, 100000},
        StreamCase{"one_transfer", 4080, 0, 0, 0, 0, 200000},
        StreamCase{"chunk_size", 4096, 0, 0, 0, 0, 200000},
        StreamCase{"large_odd", 65543, 3, 0, 0, 0, 1000000},
        StreamCase{"false_sync_samples", 1000, 0, VUSB_COUNTER_FALSE_SYNC, 0, 0, 100000},
        StreamCase{"across_a_pattern_lap", 4096, 65536 * 12 - 1001, 0, 0, 0, 100000},
        StreamCase{"across_2_pow_32_frames", 4096, (std::uint64_t{1} << 32) * 12 - 999, 0, 0, 0,
                   50000},
        StreamCase{"short_packets", 4096, 0, 0, 100, 0, 50000},
        StreamCase{"one_byte_packets", 333, 1, 0, 1, 0, 5000},
        StreamCase{"paced_slower_than_a_packet_per_latency", 1200, 0, 0, 0, 10000.0, 6000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusTest, OneChunkOfAFlowingStreamIsEightFullPackets) {
    Device dev = make_device("S1");
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "S1"), 0);
    std::vector<std::uint8_t> buf(4080);
    // One bulk transfer delivers eight full packets: 8 × 510 = 4080 payload bytes, or 340 frames
    // of 12 bytes each.
    ASSERT_EQ(ftdi_read_data(f.get(), buf.data(), 4080), 4080);
    const vusb_counters c = counters(dev.get());
    EXPECT_EQ(c.bulk_in_transfers, 1u);
    EXPECT_EQ(c.bytes_delivered, 4080u);
    EXPECT_EQ(c.frames_delivered, 340u);
    // Neither a short packet nor a status-only packet may appear while the stream is flowing.
    EXPECT_EQ(c.short_packets + c.status_only_packets, 0u);
}

TEST_F(BusTest, ScriptBoardDeliversItsExactBytesThenFallsSilent) {
    Device dev = make_device("S1");
    // This 20-byte script is repeated 300 times, so the board has exactly 6000 bytes to give.
    const std::vector<std::uint8_t> script = {0x0F, 0xF0, 1, 2, 3, 0xF0, 0x0F, 0xF0, 0x0F, 9,
                                              9,    9,    9, 9, 9, 9,    9,    9,    9,    0xAA};
    std::vector<std::uint8_t> big;
    for (int k = 0; k < 300; ++k)
        big.insert(big.end(), script.begin(), script.end());
    vusb_board_script(dev.get(), big.data(), big.size(), 0);
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "S1"), 0);
    // A 1 ms latency keeps the idle wait that ends the read short once the script runs out.
    ftdi_set_latency_timer(f.get(), 1);
    int last = 0;
    // The read asks for 100 bytes more than the script holds, in calls of 777. It can therefore
    // only end on a zero return or an error.
    const auto got = read_bytes(f.get(), big.size() + 100, 777, &last);
    EXPECT_EQ(got, big);
    EXPECT_EQ(last, 0) << "after the script only status packets arrive";
}

// ---- latency timer -------------------------------------------------------------------------

class LatencyTimer : public BusTest, public ::testing::WithParamInterface<int> {};

// An idle channel answers with a status-only packet once per latency period: ftdi_read_data
// returns 0 then, neither at once (a spin for the caller) nor after its 5 s timeout. The chip's
// timer runs from its last packet, not from when the host asks again, so a read that starts a
// little after the previous packet returns a little sooner than one latency period after its own
// start. What holds is counted from a moment known to precede the first packet: the k-th packet
// after it cannot come before k periods have passed.
TEST_P(LatencyTimer, IdleReadReturnsZeroAfterTheLatency) {
    // The instantiation supplies 1, 4 and 16 ms.
    const int latency = GetParam();
    Device dev = make_device("L1");
    // With no board attached, the channel stays idle and every read can only end on a status-only
    // packet.
    vusb_board_none(dev.get());
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "L1"), 0);
    ASSERT_EQ(ftdi_set_latency_timer(f.get(), static_cast<unsigned char>(latency)), 0);
    std::uint8_t buf[4096];
    const auto before_first = Clock::now();
    ASSERT_EQ(ftdi_read_data(f.get(), buf, sizeof buf), 0);  // the timer restarts with this packet
    auto previous = Clock::now();
    for (int k = 1; k <= 3; ++k) {
        ASSERT_EQ(ftdi_read_data(f.get(), buf, sizeof buf), 0);
        const auto now = Clock::now();
        // The k-th packet after before_first needs at least k latency periods. For example, with 4
        // ms and k = 3, at least 12 ms must have passed.
        EXPECT_GE(now - before_first, k * std::chrono::milliseconds(latency));
        EXPECT_LT(now - previous, std::chrono::seconds(2));
        previous = now;
    }
    // Four status-only packets are expected: one for the first read and one for each of the three
    // loop reads.
    EXPECT_EQ(counters(dev.get()).status_only_packets, 4u);
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, LatencyTimer, ::testing::Values(1, 4, 16));

// ---- back-pressure and purge ---------------------------------------------------------------

struct PressureCase {
    const char* name;
    int chip;
    // This is the chip buffer size expected when it is full: 4096 for the FT2232H and 1024 for the
    // FT232H in the instantiation.
    std::uint32_t fifo;
    // Nonzero makes the board drop bytes when the buffer is full. Zero makes it wait instead.
    int overrun;
};

class BackPressure : public BusTest, public ::testing::WithParamInterface<PressureCase> {};

// The host stops reading while the board streams: the chip's buffer fills; then either the board
// waits (nothing lost, the stream resumes exactly where it stopped) or it overruns (bytes lost,
// counted, and the stream resumes after the gap).
TEST_P(BackPressure, FullChipBufferHoldsOrLosesTheBoardsBytes) {
    const PressureCase& c = GetParam();
    Device dev = make_device("P1", "KRV", "PCB_QEL", c.chip);
    vusb_board_set_rate(dev.get(), 2'000'000.0);
    vusb_board_set_overrun(dev.get(), c.overrun);
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "P1", c.chip), 0);
    ftdi_set_latency_timer(f.get(), 1);
    // The board is stopped before the purge, so nothing is written between the purge and the read
    // of board_bytes. start is then exactly the first byte the buffer will receive.
    vusb_board_set_running(dev.get(), 0);
    ASSERT_EQ(ftdi_tciflush(f.get()), 0);
    const std::uint64_t start = counters(dev.get()).board_bytes;  // stream position after the purge
    vusb_board_set_running(dev.get(), 1);

    // This waits until the buffer holds exactly fifo bytes and, for an overrunning board, until
    // some loss has been counted.
    ASSERT_TRUE(eventually([&] {
        const auto k = counters(dev.get());
        return k.fifo_level == c.fifo && (!c.overrun || k.bytes_lost > 0);
    }));
    vusb_board_set_running(dev.get(), 0);
    const vusb_counters full = counters(dev.get());
    EXPECT_EQ(full.fifo_level, c.fifo);
    if (c.overrun) {
        EXPECT_GT(full.bytes_lost, 0u);
    } else {
        EXPECT_EQ(full.bytes_lost, 0u);
        // A waiting board must have written exactly one buffer's worth since start.
        EXPECT_EQ(full.board_bytes - start, c.fifo) << "a waiting board writes no more than fits";
    }

    int last = 0;
    // Asking for 1000 bytes beyond the buffer size makes the read end on the zero return after the
    // buffer drains; last being 0 confirms that.
    const auto held = read_bytes(f.get(), c.fifo + 1000, 4096, &last);
    EXPECT_EQ(last, 0);
    // The buffered bytes are the first fifo bytes after start in both modes; any lost bytes come
    // after them.
    EXPECT_EQ(held, counter_stream(start, c.fifo));

    vusb_board_set_running(dev.get(), 1);
    // An overrunning board loses bytes again whenever the host looks away for more than a
    // buffer's worth of time, so only its first packet after the gap is certain.
    const std::size_t check = c.overrun ? 510 : 3000;
    // Zero returns are skipped rather than ending the read, since an idle period can come before
    // the resumed board's first packet.
    const auto next = read_bytes(f.get(), check, 3000, nullptr, false);
    // The resumed stream skips what the buffer held and what was lost. For example, a waiting
    // FT232H resumes at start + 1024 + 0.
    EXPECT_EQ(next, counter_stream(start + c.fifo + full.bytes_lost, check));
}

INSTANTIATE_TEST_SUITE_P(
    Chips, BackPressure,
    ::testing::Values(PressureCase{"FT2232H_waits", VUSB_CHIP_FT2232H, 4096, 0},
                      PressureCase{"FT232H_waits", VUSB_CHIP_FT232H, 1024, 0},
                      PressureCase{"FT2232H_overruns", VUSB_CHIP_FT2232H, 4096, 1},
                      PressureCase{"FT232H_overruns", VUSB_CHIP_FT232H, 1024, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A purge empties the chip's buffer; the board goes on from wherever it is, so the next byte
// is the first one it writes after the purge, usually in the middle of a frame.
TEST_F(BusTest, PurgeDiscardsTheChipBufferAndTheBoardGoesOn) {
    Device dev = make_device("P2");
    vusb_board_set_phase(dev.get(), 0);
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "P2"), 0);
    std::vector<std::uint8_t> buf(100);
    // The host takes 100 bytes from the stream before the purge.
    ASSERT_EQ(ftdi_read_data(f.get(), buf.data(), 100), 100);
    ASSERT_EQ(ftdi_tciflush(f.get()), 0);
    const vusb_counters c = counters(dev.get());
    EXPECT_EQ(c.purges_chip_to_host, 1u);
    const auto next = read_bytes(f.get(), 5000, 5000);
    // The expected stream resumes at the sum of bytes delivered and bytes purged, as counted right
    // after the purge.
    EXPECT_EQ(next, counter_stream(c.bytes_delivered + c.bytes_purged, 5000));
}

// ---- strings -------------------------------------------------------------------------------

struct StringCase {
    const char* name;
    std::function<void(vusb_device*)> setup;
    // Each of the three string buffers gets this size.
    int buffer;
    // This is the expected return of ftdi_usb_get_strings.
    int rc;
    const char* manufacturer;
    const char* product;
    const char* serial;
};

class Strings : public BusTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(Strings, ReadThroughLibftdiAsLibusbConvertsThem) {
    const StringCase& c = GetParam();
    Device dev = make_device("SER-01");
    // The setup runs before listing, so the strings are read with the case's changes already
    // applied.
    c.setup(dev.get());
    Ftdi f = make_ftdi();
    ftdi_device_list* list = nullptr;
    // Exactly one device must be on the bus for list->dev to be the one set up above.
    ASSERT_EQ(ftdi_usb_find_all(f.get(), &list, 0, 0), 1);
    // All three buffers are zero-filled, so a buffer the call never writes reads back as an empty
    // string.
    std::vector<char> m(static_cast<std::size_t>(c.buffer), 0), p(m), s(m);
    EXPECT_EQ(ftdi_usb_get_strings(f.get(), list->dev, m.data(), c.buffer, p.data(), c.buffer,
                                   s.data(), c.buffer),
              c.rc);
    ftdi_list_free(&list);
    EXPECT_STREQ(m.data(), c.manufacturer);
    EXPECT_STREQ(p.data(), c.product);
    EXPECT_STREQ(s.data(), c.serial);
    // The device is never opened before this read, so any open handle left now would have been
    // left by the string read.
    EXPECT_EQ(counters(dev.get()).handles_open, 0u) << "the string read closes what it opened";
}

const std::string long_text(200, 'x');
// USB string descriptors hold at most 255 bytes, two of which are header. That leaves room for 126
// UTF-16 units, hence 126 characters.
const std::string long_text_cut(126, 'x');

// The truncation case uses a 5-byte buffer, so four characters plus the terminator survive, as in
// "PCB_".
INSTANTIATE_TEST_SUITE_P(
    Cases, Strings,
    ::testing::Values(
        StringCase{"ascii", [](vusb_device*) {}, 128, 0, "KRV", "PCB_QEL", "SER-01"},
        StringCase{"non_ascii_becomes_question_mark",
                   [](vusb_device* d) {
                       // Each non-ASCII character comes through as a single '?', as the expected
                       // "Z?rich-?" shows.
                       vusb_device_set_string(d, VUSB_STRING_SERIAL, "Z\xC3\xBCrich-\xE2\x82\xAC");
                   },
                   128, 0, "KRV", "PCB_QEL", "Z?rich-?"},
        StringCase{"surrogate_pair_is_two_question_marks",
                   [](vusb_device* d) {
                       // A character outside the 16-bit range travels as a surrogate pair of two
                       // units, and each unit becomes its own '?'.
                       vusb_device_set_string(d, VUSB_STRING_SERIAL,
                                              "A\xF0\x9F\x98\x80"
                                              "B");
                   },
                   128, 0, "KRV", "PCB_QEL", "A??B"},
        StringCase{"truncated_to_buffer_minus_one", [](vusb_device*) {}, 5, 0, "KRV", "PCB_",
                   "SER-"},
        StringCase{"long_text_cut_at_126_units",
                   [](vusb_device* d) {
                       vusb_device_set_string(d, VUSB_STRING_SERIAL, long_text.c_str());
                   },
                   128, 0, "KRV", "PCB_QEL", long_text_cut.c_str()},
        StringCase{"absent_serial_reads_empty",
                   [](vusb_device* d) { vusb_device_set_string(d, VUSB_STRING_SERIAL, nullptr); },
                   128, 0, "KRV", "PCB_QEL", ""},
        StringCase{"serial_stalls",
                   [](vusb_device* d) {
                       // A serial failure still leaves the manufacturer and product filled.
                       // Together with the next cases, this shows the strings are read in the
                       // order manufacturer, product, serial, stopping at the first failure.
                       vusb_device_fail_string(d, VUSB_STRING_SERIAL, LIBUSB_ERROR_PIPE);
                   },
                   128, -9, "KRV", "PCB_QEL", ""},
        StringCase{"product_times_out",
                   [](vusb_device* d) {
                       vusb_device_fail_string(d, VUSB_STRING_PRODUCT, LIBUSB_ERROR_TIMEOUT);
                   },
                   128, -8, "KRV", "", ""},
        StringCase{"manufacturer_stalls",
                   [](vusb_device* d) {
                       vusb_device_fail_string(d, VUSB_STRING_MANUFACTURER, LIBUSB_ERROR_PIPE);
                   },
                   128, -7, "", "", ""},
        StringCase{"language_table_unreadable",
                   [](vusb_device* d) {
                       // An unreadable language table gives the same -7 and the same empty strings
                       // as a failing manufacturer read.
                       vusb_device_fail_string(d, VUSB_STRING_LANGIDS, LIBUSB_ERROR_PIPE);
                   },
                   128, -7, "", "", ""},
        StringCase{"open_refused",
                   [](vusb_device* d) { vusb_device_fail_open(d, LIBUSB_ERROR_ACCESS); }, 128, -4,
                   "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- faults --------------------------------------------------------------------------------

enum class Step { open, bitmode, latency, flush, read };

struct FaultCase {
    const char* name;
    // This runs on the fresh device before any context lists or opens it.
    std::function<void(vusb_device*)> inject;
    Step step;
    int rc;
};

class Faults : public BusTest, public ::testing::WithParamInterface<FaultCase> {};

// The codes libftdi hands up for each fault: what the acquisition core has to deal with.
TEST_P(Faults, LibftdiReturnsItsCodeForTheFault) {
    const FaultCase& c = GetParam();
    Device dev = make_device("F1");
    c.inject(dev.get());
    Ftdi f = make_ftdi();
    ftdi_device_list* list = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(f.get(), &list, 0, 0), 1);
    // The listed device is opened directly, so the open path here differs from the serial-matched
    // open used elsewhere.
    const int open_rc = ftdi_usb_open_dev(f.get(), list->dev);
    ftdi_list_free(&list);
    int rc = open_rc;
    std::uint8_t buf[4096];
    if (c.step != Step::open) {
        ASSERT_EQ(open_rc, 0);
        rc = ftdi_set_bitmode(f.get(), 0xFF, BITMODE_SYNCFF);
    }
    // These comparisons rely on Step's declaration order: open < bitmode < latency < flush < read.
    if (c.step > Step::bitmode) {
        ASSERT_EQ(rc, 0);
        rc = ftdi_set_latency_timer(f.get(), 2);
    }
    if (c.step > Step::latency) {
        ASSERT_EQ(rc, 0);
        rc = ftdi_tciflush(f.get());
    }
    if (c.step > Step::flush) {
        ASSERT_EQ(rc, 0);
        rc = ftdi_read_data(f.get(), buf, sizeof buf);
    }
    EXPECT_EQ(rc, c.rc);
    // Leftover handles are checked only for failing opens.
    if (c.step == Step::open && c.rc != 0) {
        EXPECT_EQ(counters(dev.get()).handles_open, 0u) << "a failed open leaves nothing open";
    }
}

// The same libusb error turns into different libftdi codes depending on the step. For example,
// PIPE gives -6 on the reset, -7 on the baud rate and -1 on the bitmode. Request 0x00 is
// distinguished by value: 0 for the reset and 2 for the chip-to-host purge.
INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(
        FaultCase{"open_access",
                  [](vusb_device* d) { vusb_device_fail_open(d, LIBUSB_ERROR_ACCESS); }, Step::open,
                  -4},
        FaultCase{"open_busy", [](vusb_device* d) { vusb_device_fail_open(d, LIBUSB_ERROR_BUSY); },
                  Step::open, -4},
        FaultCase{"claim_busy",
                  [](vusb_device* d) { vusb_device_fail_claim(d, LIBUSB_ERROR_BUSY); }, Step::open,
                  -5},
        FaultCase{"reset_stalls",
                  [](vusb_device* d) { vusb_device_fail_control(d, 0x00, 0, LIBUSB_ERROR_PIPE); },
                  Step::open, -6},
        FaultCase{"baudrate_stalls",
                  [](vusb_device* d) { vusb_device_fail_control(d, 0x03, -1, LIBUSB_ERROR_PIPE); },
                  Step::open, -7},
        FaultCase{"bitmode_stalls",
                  [](vusb_device* d) { vusb_device_fail_control(d, 0x0B, -1, LIBUSB_ERROR_PIPE); },
                  Step::bitmode, -1},
        FaultCase{
            "latency_times_out",
            [](vusb_device* d) { vusb_device_fail_control(d, 0x09, -1, LIBUSB_ERROR_TIMEOUT); },
            Step::latency, -2},
        FaultCase{"purge_stalls",
                  [](vusb_device* d) { vusb_device_fail_control(d, 0x00, 2, LIBUSB_ERROR_PIPE); },
                  Step::flush, -1},
        FaultCase{"read_io",
                  [](vusb_device* d) { vusb_device_fail_bulk_in(d, LIBUSB_ERROR_IO, 1, 0); },
                  Step::read, -1},
        FaultCase{"read_pipe",
                  [](vusb_device* d) { vusb_device_fail_bulk_in(d, LIBUSB_ERROR_PIPE, 1, 0); },
                  Step::read, -9},
        FaultCase{"read_timeout",
                  [](vusb_device* d) { vusb_device_fail_bulk_in(d, LIBUSB_ERROR_TIMEOUT, 1, 0); },
                  Step::read, -7},
        FaultCase{"read_unplug", [](vusb_device* d) { vusb_device_detach_at_transfer(d, 1); },
                  Step::read, -4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusTest, ReadErrorHitsExactlyTheNthTransfer) {
    Device dev = make_device("F2");
    // The expected results below show the third and fourth transfers failing and the fifth
    // succeeding again.
    vusb_device_fail_bulk_in(dev.get(), LIBUSB_ERROR_IO, 3, 2);
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "F2"), 0);
    std::vector<int> results;
    std::vector<std::uint8_t> buf(4080), got;
    for (int k = 0; k < 6; ++k) {
        const int r = ftdi_read_data(f.get(), buf.data(), 4080);
        results.push_back(r);
        if (r > 0)
            got.insert(got.end(), buf.begin(), buf.begin() + r);
    }
    EXPECT_EQ(results, (std::vector<int>{4080, 4080, -1, -1, 4080, 4080}));
    // The successful reads join up without a gap, so the failed transfers consumed no bytes from
    // the chip.
    EXPECT_EQ(got, counter_stream(0, got.size()))
        << "a failed transfer takes nothing from the chip";
}

TEST_F(BusTest, RandomReadErrorsRepeatWithTheSeed) {
    // Each call builds its own device and context, so one seed's pattern cannot carry over into
    // the next.
    auto pattern = [](std::uint64_t seed) {
        Device dev = make_device("F3");
        vusb_device_fail_bulk_in_random(dev.get(), LIBUSB_ERROR_IO, 0.3, seed);
        Ftdi f = make_ftdi();
        EXPECT_EQ(open_syncff(f.get(), "F3"), 0);
        std::string out;
        std::vector<std::uint8_t> buf(4080);
        for (int k = 0; k < 64; ++k)
            out += ftdi_read_data(f.get(), buf.data(), 4080) < 0 ? 'x' : '.';
        return out;
    };
    const std::string a = pattern(42);
    EXPECT_EQ(a, pattern(42));
    EXPECT_NE(a, pattern(43));
    const auto errors = std::count(a.begin(), a.end(), 'x');
    // With probability 0.3 over 64 reads, about 19 errors are expected; the bounds 5 to 40 only
    // reject a dead or stuck generator.
    EXPECT_GT(errors, 5);
    EXPECT_LT(errors, 40);
}

// Unplug mid-stream: NO_DEVICE from then on, gone from new listings, stale devices cannot be
// opened; a re-plug is a new device at a new address with the same serial.
TEST_F(BusTest, UnplugMidStream) {
    Device dev = make_device("U1");
    Ftdi f = make_ftdi();
    ftdi_device_list* stale = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(f.get(), &stale, 0, 0), 1);
    // The address is kept to show that the re-plugged device comes back at a different one.
    const int old_address = libusb_get_device_address(stale->dev);
    ASSERT_EQ(open_syncff(f.get(), "U1"), 0);
    // The detach at the third transfer gives two full reads and then -4 on every later read.
    vusb_device_detach_at_transfer(dev.get(), 3);
    std::vector<std::uint8_t> buf(4080);
    std::vector<int> results;
    for (int k = 0; k < 4; ++k)
        results.push_back(ftdi_read_data(f.get(), buf.data(), 4080));
    EXPECT_EQ(results, (std::vector<int>{4080, 4080, -4, -4}));
    // After the unplug, a control request fails with -2, unlike the -4 that reads return.
    EXPECT_EQ(ftdi_set_latency_timer(f.get(), 4), -2) << "control requests fail too";
    EXPECT_EQ(vusb_device_is_attached(dev.get()), 0);

    Ftdi g = make_ftdi();
    ftdi_device_list* now = nullptr;
    // A fresh context lists no device while it is unplugged.
    EXPECT_EQ(ftdi_usb_find_all(g.get(), &now, 0, 0), 0);
    ftdi_list_free(&now);
    EXPECT_EQ(ftdi_usb_open_dev(g.get(), stale->dev), -4);
    // The close fails with -1, yet the handle counts in the other tests show no leftovers after a
    // close.
    EXPECT_EQ(ftdi_usb_close(f.get()), -1)
        << "release fails on a gone device, the handle is closed anyway";

    vusb_device_attach(dev.get());
    ASSERT_EQ(ftdi_usb_find_all(g.get(), &now, 0, 0), 1);
    EXPECT_NE(libusb_get_device_address(now->dev), old_address);
    // The stale list is still held here and is freed only at the end, so its device object stays
    // valid to pass in.
    EXPECT_EQ(ftdi_usb_open_dev(g.get(), stale->dev), -4)
        << "the old libusb_device stays dead after a re-plug";
    EXPECT_EQ(ftdi_usb_open_dev(g.get(), now->dev), 0);
    ftdi_list_free(&now);
    ftdi_list_free(&stale);
}

// ---- threads -------------------------------------------------------------------------------

// A read blocked on an idle channel (latency 255 ms) must return NO_DEVICE as soon as the board
// is unplugged, not after its latency period.
TEST_F(BusTest, UnplugWakesABlockedRead) {
    Device dev = make_device("T1");
    vusb_board_none(dev.get());
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "T1"), 0);
    ASSERT_EQ(ftdi_set_latency_timer(f.get(), 255), 0);
    std::uint8_t first_buf[4096];
    ASSERT_EQ(ftdi_read_data(f.get(), first_buf, sizeof first_buf), 0);  // restart the timer now
    std::vector<int> results;
    std::thread reader([&] {
        std::uint8_t buf[4096];
        for (;;) {
            const int r = ftdi_read_data(f.get(), buf, sizeof buf);
            // results is written only by the reader and read only after join, so it needs no lock.
            results.push_back(r);
            if (r < 0)
                return;
        }
    });
    // The first read at start already counted as one transfer, so reaching two means the reader
    // thread has a transfer in flight.
    EXPECT_TRUE(eventually([&] { return counters(dev.get()).bulk_in_transfers >= 2; }));
    vusb_device_detach(dev.get());
    reader.join();
    // Only -4 may appear: a zero return would mean the 255 ms latency ran out before the detach
    // woke the read.
    EXPECT_EQ(results, std::vector<int>{-4});
}

// A reader streams while another thread pauses, re-paces and finally unplugs the board: every
// byte the reader got is the board's stream, in order, and the reader ends on NO_DEVICE.
TEST_F(BusTest, ReaderStreamsWhileAnotherThreadDrivesTheBoard) {
    Device dev = make_device("T2");
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "T2"), 0);
    ASSERT_EQ(ftdi_set_latency_timer(f.get(), 1), 0);
    // received is atomic because the main thread polls it. got and last are touched only by the
    // reader until join.
    std::atomic<std::size_t> received{0};
    std::vector<std::uint8_t> got;
    int last = 0;
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            last = ftdi_read_data(f.get(), buf.data(), 4096);
            if (last < 0)
                return;
            got.insert(got.end(), buf.begin(), buf.begin() + last);
            received.store(got.size());
        }
    });
    // Each of the 20 rounds first waits for more than 20000 new bytes, so every change happens
    // while data is flowing.
    for (int round = 0; round < 20; ++round) {
        const std::size_t before = received.load();
        if (!eventually([&] { return received.load() > before + 20000; })) {
            ADD_FAILURE() << "the reader stalled";
            break;
        }
        // round % 3 is 0 on rounds 0, 3, …, 18, so the board is paused seven times before being
        // set running again.
        vusb_board_set_running(dev.get(), round % 3 != 0);
        // Odd rounds pace the board at 1e6 frames/s; even rounds leave it unthrottled.
        vusb_board_set_rate(dev.get(), round % 2 ? 1e6 : 0.0);
        counters(dev.get());
        vusb_board_set_running(dev.get(), 1);
    }
    vusb_device_detach(dev.get());
    reader.join();
    EXPECT_EQ(last, -4);
    const auto want = counter_stream(0, got.size());
    // Every byte received, across pauses and rate changes, must match the stream from position 0
    // with no gap.
    EXPECT_TRUE(got == want);
}

// ---- asynchronous reads --------------------------------------------------------------------

TEST_F(BusTest, AsynchronousReadDeliversTheStream) {
    Device dev = make_device("A1");
    Ftdi f = make_ftdi();
    ASSERT_EQ(open_syncff(f.get(), "A1"), 0);
    std::vector<std::uint8_t> buf(10000);
    // The submit only starts the transfer; ftdi_transfer_data_done waits for it and returns the
    // byte count.
    ftdi_transfer_control* tc =
        ftdi_read_data_submit(f.get(), buf.data(), static_cast<int>(buf.size()));
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(tc), 10000);
    // The asynchronous path must produce the same stream from position 0 as the synchronous reads.
    EXPECT_EQ(buf, counter_stream(0, buf.size()));
}
