// The virtual bus as a whole libusb 1.0: every function of the installed libusb, and the answers a
// real high-speed FTDI bridge and the real libusb give (standard requests, halts, timeouts,
// kernel drivers, topology, hotplug, what the chip lacks).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "vusb/vusb.h"
#include "vusb_test_support.hpp"

using namespace vusb_test;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed location of the installed libusb; both tests that use it skip, rather than fail, when it
// cannot be listed or loaded.
constexpr const char* real_libusb = "/usr/lib/x86_64-linux-gnu/libusb-1.0.so.0";

// The libusb_* functions a shared object defines, as the dynamic symbol table lists them.
std::set<std::string> exported(const std::string& path) {
    std::set<std::string> names;
    // Only defined dynamic symbols are listed, and nm's errors go to /dev/null. A missing nm or
    // library therefore yields an empty set, which the caller takes as a reason to skip.
    const std::string cmd = "nm -D --defined-only '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    // A popen that cannot start the command also yields the empty set.
    if (p == nullptr)
        return names;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        // Each array is one byte longer than its scanf width, leaving room for the terminating
        // NUL; a longer name is cut at 255 characters.
        char addr[64], type[8], name[256];
        // nm prints address, type letter and name; lines without all three fields are ignored. Of
        // the rest, only names beginning with libusb_ are kept, so both libraries are compared on
        // their libusb_* exports alone.
        if (std::sscanf(line, "%63s %7s %255s", addr, type, name) == 3 &&
            std::string(name).starts_with("libusb_"))
            names.insert(name);
    }
    pclose(p);
    return names;
}

// dladdr maps the address of vusb_magic back to the file of the loaded object that defines it, and
// that object's exports are the ones compared.
std::string emulator_path() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&vusb_magic), &info);
    return info.dli_fname;
}

// Compares the two export sets both ways. A name only the real library has goes into missing, and
// a name only the emulator has goes into extra, each followed by a space, so a failure prints
// exactly the differing names.
TEST(LibusbApi, ExportsEveryFunctionOfTheInstalledLibusb) {
    const auto real = exported(real_libusb);
    if (real.empty())
        GTEST_SKIP() << "cannot list " << real_libusb << " (nm or the library missing)";
    const auto ours = exported(emulator_path());
    std::string missing, extra;
    for (const auto& n : real)
        if (!ours.contains(n))
            missing += n + " ";
    for (const auto& n : ours)
        if (!real.contains(n))
            extra += n + " ";
    EXPECT_EQ(missing, "") << "functions of libusb the emulator lacks";
    EXPECT_EQ(extra, "") << "libusb_* functions the real libusb does not have";
}

// The installed libusb, loaded privately beside the emulator, answers the questions that need
// no device: error texts and capabilities must be the same.
TEST(LibusbApi, ErrorTextsAndCapabilitiesAreTheInstalledLibusbs) {
    // RTLD_LOCAL keeps the real library's symbols out of global lookup. The unqualified libusb_*
    // calls below still reach the emulator, while the dlsym pointers reach the real library.
    void* real = dlopen(real_libusb, RTLD_NOW | RTLD_LOCAL);
    if (real == nullptr)
        GTEST_SKIP() << "cannot load " << real_libusb;
    using Text = const char* (*)(int);
    using Cap = int (*)(uint32_t);
    auto real_strerror = reinterpret_cast<Text>(dlsym(real, "libusb_strerror"));
    auto real_name = reinterpret_cast<Text>(dlsym(real, "libusb_error_name"));
    auto real_cap = reinterpret_cast<Cap>(dlsym(real, "libusb_has_capability"));
    ASSERT_TRUE(real_strerror && real_name && real_cap);
    // Checks that the two names resolve to different functions; if they were the same, every
    // comparison below would pass trivially.
    ASSERT_NE(reinterpret_cast<void*>(real_strerror), reinterpret_cast<void*>(&libusb_strerror));
    // Each code from -100 to 10 goes through both libraries, covering the negative error codes,
    // zero, and values neither library names, so the texts for unknown codes must match too.
    for (int code = -100; code <= 10; ++code) {
        EXPECT_STREQ(libusb_strerror(code), real_strerror(code)) << "code " << code;
        EXPECT_STREQ(libusb_error_name(code), real_name(code)) << "code " << code;
    }
    for (uint32_t cap : {LIBUSB_CAP_HAS_CAPABILITY, LIBUSB_CAP_HAS_HOTPLUG,
                         LIBUSB_CAP_HAS_HID_ACCESS, LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER}) {
        EXPECT_EQ(libusb_has_capability(cap), real_cap(cap)) << "capability " << cap;
    }
    dlclose(real);
}

// A libusb context with the bridge "L1" open on it.
class OpenBridge : public BusTest {
protected:
    // The bridge is made before libusb_init, so it is already on the bus when the context lists
    // devices. Every test starts with h_ open on it and no interface claimed.
    void SetUp() override {
        dev_ = make_device("L1");
        ASSERT_EQ(libusb_init(&ctx_), 0);
        h_ = open_serial("L1");
        ASSERT_NE(h_, nullptr);
    }
    // h_ is checked because a test may close it and reopen the bridge into it. The context ends
    // before the base fixture's own teardown.
    void TearDown() override {
        if (h_ != nullptr)
            libusb_close(h_);
        libusb_exit(ctx_);
        BusTest::TearDown();
    }
    // Lists the context's devices and returns an open handle to the first one with vendor ID
    // 0x0403 whose ASCII serial string equals serial, or nullptr if none does. Handles to devices
    // that do not match are closed at once.
    libusb_device_handle* open_serial(const char* serial) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_device_handle* found = nullptr;
        for (ssize_t i = 0; i < n && found == nullptr; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            libusb_device_handle* h = nullptr;
            // Devices of another vendor, or ones that refuse to open, are skipped with no handle
            // to close.
            if (d.idVendor != 0x0403 || libusb_open(list[i], &h) != 0)
                continue;
            unsigned char s[64] = {};
            // A failed or empty string read counts as no match.
            if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, s, sizeof s) > 0 &&
                std::string(reinterpret_cast<char*>(s)) == serial) {
                found = h;
            } else {
                libusb_close(h);
            }
        }
        // Unreferencing the listed devices is fine here, since an open handle keeps its own
        // reference to its device.
        libusb_free_device_list(list, 1);
        return found;
    }
    // Claims interface A the way libftdi does and puts the chip in synchronous FIFO mode.
    void stream() {
        // The kernel driver is detached by hand first, because this fixture leaves auto-detach
        // off.
        ASSERT_EQ(libusb_detach_kernel_driver(h_, 0), 0);
        ASSERT_EQ(libusb_claim_interface(h_, 0), 0);
        // FTDI SET_BITMODE: the high byte of wValue selects the mode (0x40) and the low byte the
        // pin mask 0xFF, and wIndex 1 addresses interface A. There is no data stage, so success
        // returns 0.
        ASSERT_EQ(libusb_control_transfer(h_, 0x40, 0x0B, 0x40FF, 1, nullptr, 0, 1000), 0);
    }
    // Reads one bulk transfer from endpoint 0x81 and returns either the libusb error or the byte
    // count. Bytes that arrived before an error are not returned.
    int read(std::vector<unsigned char>& buf, unsigned timeout = 1000) {
        int got = 0;
        const int r =
            libusb_bulk_transfer(h_, 0x81, buf.data(), static_cast<int>(buf.size()), &got, timeout);
        return r < 0 ? r : got;
    }

    Device dev_;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* h_ = nullptr;
};

// One standard request and its expected answer. Type, request, value, index and length go straight
// into the setup packet, and result is what libusb_control_transfer must return.
struct RequestCase {
    const char* name;
    std::uint8_t type, request;
    std::uint16_t value, index, length;
    int result;                       // bytes or libusb error
    std::vector<std::uint8_t> bytes;  // expected leading bytes
};

class StandardRequests : public OpenBridge, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(StandardRequests, AnswerAsAHighSpeedBridge) {
    const auto& c = GetParam();
    // The buffer is one byte longer than wLength and prefilled with 0xEE. Only the expected
    // leading bytes are compared.
    std::vector<unsigned char> buf(c.length + 1, 0xEE);
    const int r = libusb_control_transfer(h_, c.type, c.request, c.value, c.index, buf.data(),
                                          c.length, 1000);
    ASSERT_EQ(r, c.result);
    for (std::size_t i = 0; i < c.bytes.size(); ++i)
        EXPECT_EQ(buf[i], c.bytes[i]) << "byte " << i;
}

// Worked example: wTotalLength 0x37 = 55 = 9 for the configuration plus 2 interfaces × (9 + 2
// endpoints × 7). At high speed, endpoint 0x81 has wMaxPacketSize 0x0200 = 512; the other-speed
// configuration gives it 0x0040 = 64. bmAttributes 0x80 lacks the remote-wakeup bit 0x20, so
// SET_FEATURE with value 1 stalls.
INSTANTIATE_TEST_SUITE_P(
    Requests, StandardRequests,
    ::testing::Values(
        RequestCase{"device_status", 0x80, 0x00, 0, 0, 2, 2, {0x00, 0x00}},
        RequestCase{"interface_status", 0x81, 0x00, 0, 1, 2, 2, {0x00, 0x00}},
        RequestCase{"endpoint_status", 0x82, 0x00, 0, 0x81, 2, 2, {0x00, 0x00}},
        RequestCase{"missing_endpoint_status", 0x82, 0x00, 0, 0x85, 2, LIBUSB_ERROR_PIPE, {}},
        RequestCase{"device_descriptor",
                    0x80,
                    0x06,
                    0x0100,
                    0,
                    64,
                    18,
                    {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x03, 0x04, 0x10, 0x60, 0x00, 0x07}},
        RequestCase{"configuration_header",
                    0x80,
                    0x06,
                    0x0200,
                    0,
                    9,
                    9,
                    {9, 2, 0x37, 0x00, 2, 1, 0, 0x80, 50}},
        RequestCase{
            "whole_configuration", 0x80, 0x06, 0x0200, 0, 255, 0x37, {9,    2,    0x37, 0x00, 2,
                                                                      1,    0,    0x80, 50,   9,
                                                                      4,    0,    0,    2,    0xFF,
                                                                      0xFF, 0xFF, 2,    7,    5,
                                                                      0x81, 2,    0x00, 0x02, 0}},
        RequestCase{"second_configuration", 0x80, 0x06, 0x0201, 0, 9, LIBUSB_ERROR_PIPE, {}},
        RequestCase{"device_qualifier",
                    0x80,
                    0x06,
                    0x0600,
                    0,
                    10,
                    10,
                    {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0}},
        RequestCase{"other_speed_configuration",
                    0x80,
                    0x06,
                    0x0700,
                    0,
                    255,
                    0x37,
                    {9, 7,    0x37, 0x00, 2, 1, 0, 0x80, 50, 9,    4,    0, 0,
                     2, 0xFF, 0xFF, 0xFF, 2, 7, 5, 0x81, 2,  0x40, 0x00, 0}},
        RequestCase{"bos_of_a_usb2_device", 0x80, 0x06, 0x0F00, 0, 5, LIBUSB_ERROR_PIPE, {}},
        RequestCase{"debug_descriptor", 0x80, 0x06, 0x0A00, 0, 4, LIBUSB_ERROR_PIPE, {}},
        RequestCase{"configuration", 0x80, 0x08, 0, 0, 1, 1, {1}},
        RequestCase{"alternate_setting", 0x81, 0x0A, 0, 0, 1, 1, {0}},
        RequestCase{"synch_frame_of_a_bulk_chip", 0x82, 0x0C, 0, 0x81, 2, LIBUSB_ERROR_PIPE, {}},
        RequestCase{"remote_wakeup_not_supported", 0x00, 0x03, 1, 0, 0, LIBUSB_ERROR_PIPE, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks the raw configuration by fixed sizes, 9 bytes per configuration or interface descriptor
// and 7 per endpoint, and checks fields against libusb's parsed copy. Ending exactly at
// wTotalLength shows no other descriptors lie in between.
TEST_F(OpenBridge, ConfigurationByControlTransferIsTheParsedOne) {
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(libusb_get_device(h_), 0, &cfg), 0);
    std::vector<unsigned char> raw(cfg->wTotalLength);
    ASSERT_EQ(
        libusb_control_transfer(h_, 0x80, 0x06, 0x0200, 0, raw.data(), cfg->wTotalLength, 1000),
        cfg->wTotalLength);
    std::size_t off = 9;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        // Only alternate setting 0 is compared, which matches the raw layout only while each
        // interface has a single alternate setting.
        const auto& alt = cfg->interface[i].altsetting[0];
        EXPECT_EQ(raw[off + 2], alt.bInterfaceNumber);
        EXPECT_EQ(raw[off + 4], alt.bNumEndpoints);
        off += 9;
        for (int e = 0; e < alt.bNumEndpoints; ++e, off += 7) {
            EXPECT_EQ(raw[off + 2], alt.endpoint[e].bEndpointAddress);
            // wMaxPacketSize is little-endian at offsets 4 and 5 of an endpoint descriptor.
            EXPECT_EQ(raw[off + 4] | (raw[off + 5] << 8), alt.endpoint[e].wMaxPacketSize);
        }
    }
    EXPECT_EQ(off, raw.size());
    libusb_free_config_descriptor(cfg);
}

// One injected stall halts endpoint 0x81. The second read fails with no new injection, GET_STATUS
// on the endpoint sets bit 0, and only libusb_clear_halt lets a full 512-byte packet through
// again.
TEST_F(OpenBridge, StallHaltsTheEndpointUntilClearHalt) {
    stream();
    std::vector<unsigned char> buf(512);
    vusb_device_fail_bulk_in(dev_.get(), LIBUSB_ERROR_PIPE, 1, 1);
    EXPECT_EQ(read(buf), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(read(buf), LIBUSB_ERROR_PIPE) << "a stalled endpoint stays halted";
    unsigned char status[2] = {0xEE, 0xEE};
    EXPECT_EQ(libusb_control_transfer(h_, 0x82, 0x00, 0, 0x81, status, 2, 1000), 2);
    EXPECT_EQ(status[0], 1) << "GET_STATUS reports the halt";
    EXPECT_EQ(libusb_clear_halt(h_, 0x81), 0);
    EXPECT_EQ(read(buf), 512);
    EXPECT_EQ(buf[0], 0x32);
    // Clearing a halt on an endpoint the bridge lacks is NOT_FOUND rather than a stall.
    EXPECT_EQ(libusb_clear_halt(h_, 0x85), LIBUSB_ERROR_NOT_FOUND);
}

// Bulk IN transfers queued at once, completed through the event loop as libftdi's streaming
// and the board's reader use them.
struct Queued {
    // One buffer per transfer. It is sized once in the constructor and never resized, so the data
    // pointers given to the transfers stay valid.
    std::vector<std::vector<unsigned char>> buffers;
    std::vector<libusb_transfer*> transfers;
    // Count of finished transfers, raised by each transfer's callback through user_data;
    // complete() polls it.
    int done = 0;

    // Each transfer reads endpoint 0x81 into its own buffer with timeout 0, which libusb treats as
    // no timeout. The captureless lambda converts to the plain callback pointer libusb takes.
    Queued(libusb_device_handle* h, int count, int size) : buffers(count) {
        for (int i = 0; i < count; ++i) {
            buffers[i].resize(size);
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(
                t, h, 0x81, buffers[i].data(), size,
                [](libusb_transfer* done) { ++*static_cast<int*>(done->user_data); }, &this->done,
                0);
            transfers.push_back(t);
        }
    }
    ~Queued() {
        for (libusb_transfer* t : transfers)
            libusb_free_transfer(t);
    }
    // Copying is deleted, which also suppresses the implicit move, because every transfer's
    // user_data points at this object's done.
    Queued(const Queued&) = delete;
    Queued& operator=(const Queued&) = delete;

    // Submits in index order, so the transfers queue on the endpoint in that order. A failed
    // ASSERT returns from submit() and leaves the rest unsubmitted.
    void submit() {
        for (libusb_transfer* t : transfers)
            ASSERT_EQ(libusb_submit_transfer(t), 0);
    }
    // Runs libusb event handling in 100 ms slices until every callback has run or 10 s have
    // passed. The result says whether all finished, whatever their status.
    bool complete(libusb_context* ctx) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (done < static_cast<int>(transfers.size()) && Clock::now() < end) {
            timeval tv{0, 100'000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        return done == static_cast<int>(transfers.size());
    }
    // The payload of transfer i: its packets without their two status bytes.
    std::vector<unsigned char> payload(int i) const {
        std::vector<unsigned char> out;
        const libusb_transfer* t = transfers[i];
        // Steps through actual_length in 512-byte packets, the last possibly short. For
        // actual_length 1536 this gives three packets and 3 × 510 = 1530 bytes.
        for (int at = 0; at < t->actual_length; at += 512) {
            const int end = std::min(at + 512, t->actual_length);
            out.insert(out.end(), buffers[i].begin() + at + 2, buffers[i].begin() + end);
        }
        return out;
    }
};

// A fault that strikes after some packets of a transfer arrived reports them, as Linux reports
// what a failed URB moved; a stall fails the transfers queued behind it and the stream goes on
// exactly where the packets stopped once the halt is cleared.
struct PartialCase {
    const char* name;
    // error is injected into the bulk IN path, and status is what the transfer it hits must
    // report.
    int error;
    libusb_transfer_status status;
    libusb_transfer_status behind;  // the transfer queued behind the failed one
};

class PartialFailures : public OpenBridge, public ::testing::WithParamInterface<PartialCase> {};

// Failures strike after 3 packets, and the queue holds three 4096-byte (8-packet) transfers.
// Transfer 0 completes, and transfer 1 ends with 3 × 512 bytes and the case's status. After an I/O
// error transfer 2 completes normally. After a stall it fails empty, and a fresh transfer after
// clear_halt carries on.
TEST_P(PartialFailures, ReportThePacketsThatArrived) {
    const PartialCase& c = GetParam();
    stream();
    vusb_device_set_fault_packets(dev_.get(), 3);
    vusb_device_fail_bulk_in(dev_.get(), c.error, 2, 1);
    Queued q(h_, 3, 4096);
    q.submit();
    ASSERT_TRUE(q.complete(ctx_));
    EXPECT_EQ(q.transfers[0]->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(q.transfers[1]->status, c.status);
    EXPECT_EQ(q.transfers[1]->actual_length, 3 * 512);
    EXPECT_EQ(q.transfers[2]->status, c.behind);
    std::vector<unsigned char> got = q.payload(0);
    const auto second = q.payload(1);
    got.insert(got.end(), second.begin(), second.end());
    if (c.behind == LIBUSB_TRANSFER_STALL) {
        EXPECT_EQ(q.transfers[2]->actual_length, 0);
        ASSERT_EQ(libusb_clear_halt(h_, 0x81), 0);
        Queued after(h_, 1, 4096);
        after.submit();
        ASSERT_TRUE(after.complete(ctx_));
        EXPECT_EQ(after.transfers[0]->status, LIBUSB_TRANSFER_COMPLETED);
        const auto more = after.payload(0);
        got.insert(got.end(), more.begin(), more.end());
    } else {
        const auto third = q.payload(2);
        got.insert(got.end(), third.begin(), third.end());
    }
    // The payloads joined in order must equal the counter stream from offset 0; one byte lost or
    // repeated at the failure would shift everything after it.
    EXPECT_EQ(got, counter_stream(0, got.size())) << "no byte lost or repeated around the fault";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PartialFailures,
    ::testing::Values(
        PartialCase{"io_error", LIBUSB_ERROR_IO, LIBUSB_TRANSFER_ERROR, LIBUSB_TRANSFER_COMPLETED},
        PartialCase{"stall", LIBUSB_ERROR_PIPE, LIBUSB_TRANSFER_STALL, LIBUSB_TRANSFER_STALL}),
    [](const auto& info) { return std::string(info.param.name); });

// Detaching mid-stream ends the transfer in service with NO_DEVICE, keeping what it had received,
// while the transfer queued behind it gets nothing.
TEST_F(OpenBridge, UnplugReportsWhatTheTransferInServiceReceived) {
    stream();
    // A trickle: the transfer in service holds a few packets when the cable goes.
    vusb_board_set_rate(dev_.get(), 20'000.0);
    // FTDI SET_LATENCY_TIMER on interface A with its largest value, 255 ms.
    ASSERT_EQ(libusb_control_transfer(h_, 0x40, 0x09, 255, 1, nullptr, 0, 1000), 0);
    Queued q(h_, 2, 16 * 512);
    q.submit();
    // Events are pumped in 1 ms slices until the bridge counts at least two packets' payload, 2 ×
    // 510 = 1020 bytes, as delivered.
    ASSERT_TRUE(eventually([&] {
        timeval tv{0, 1000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        return counters(dev_.get()).bytes_delivered >= 2 * 510;
    }));
    vusb_device_detach(dev_.get());
    ASSERT_TRUE(q.complete(ctx_));
    EXPECT_EQ(q.transfers[0]->status, LIBUSB_TRANSFER_NO_DEVICE);
    const auto got = q.payload(0);
    EXPECT_GE(got.size(), 2u * 510);
    // Every byte the bridge counts as delivered is in transfer 0's buffer, and no more.
    EXPECT_EQ(got.size(), counters(dev_.get()).bytes_delivered);
    EXPECT_EQ(got, counter_stream(0, got.size()));
    EXPECT_EQ(q.transfers[1]->actual_length, 0);
}

// An injected TIMEOUT is a device that does not answer: the call ends after the caller's
// timeout, in real time or on the bus clock.
struct TimeoutCase {
    const char* name;
    int timing;
    // true injects the timeout into a bulk IN read, false into control request 0x09.
    bool bulk;
};

class InjectedTimeout : public OpenBridge, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(InjectedTimeout, LastsTheCallersTimeout) {
    const auto& c = GetParam();
    // The timing is set before stream(), so the claim and SET_BITMODE also run under it.
    vusb_device_set_timing(dev_.get(), c.timing);
    stream();
    constexpr unsigned timeout_ms = 80;
    const auto bus_before = counters(dev_.get()).bus_ns;
    const auto start = Clock::now();
    int r = 0;
    if (c.bulk) {
        vusb_device_fail_bulk_in(dev_.get(), LIBUSB_ERROR_TIMEOUT, 1, 1);
        std::vector<unsigned char> buf(512);
        r = read(buf, timeout_ms);
    } else {
        // Control request 0x09 is made to fail with a timeout; the call below sends it with wValue
        // 2 on interface A.
        vusb_device_fail_control(dev_.get(), 0x09, -1, LIBUSB_ERROR_TIMEOUT);
        r = libusb_control_transfer(h_, 0x40, 0x09, 2, 1, nullptr, 0, timeout_ms);
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(r, LIBUSB_ERROR_TIMEOUT);
    // On the USB 2.0 timing the bus clock must advance by at least 80 ms = 80,000,000 ns. On the
    // instant timing the full 80 ms must pass in real time.
    if (c.timing == VUSB_TIMING_USB2_HS) {
        EXPECT_GE(counters(dev_.get()).bus_ns - bus_before, timeout_ms * 1'000'000ull);
        // Slept off in coarse steps: at most one step short.
        EXPECT_GE(elapsed, std::chrono::milliseconds(timeout_ms - 2));
    } else {
        EXPECT_GE(elapsed, std::chrono::milliseconds(timeout_ms));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InjectedTimeout,
                         ::testing::Values(TimeoutCase{"bulk_instant", VUSB_TIMING_INSTANT, true},
                                           TimeoutCase{"control_instant", VUSB_TIMING_INSTANT,
                                                       false},
                                           TimeoutCase{"bulk_usb2", VUSB_TIMING_USB2_HS, true},
                                           TimeoutCase{"control_usb2", VUSB_TIMING_USB2_HS, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Claiming with auto-detach on detaches the driver. Releasing re-attaches it, and so does closing
// with the interface still claimed. The reopened handle has auto-detach off, so a driver detached
// by hand stays away until attached explicitly.
TEST_F(OpenBridge, AutoDetachGivesTheInterfaceBackToTheDriver) {
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h_, 1), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h_, 0), 1);
    ASSERT_EQ(libusb_claim_interface(h_, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h_, 0), 0);
    ASSERT_EQ(libusb_release_interface(h_, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h_, 0), 1) << "release re-attaches";
    // Closing with the interface claimed gives it back too.
    ASSERT_EQ(libusb_claim_interface(h_, 1), 0);
    libusb_close(h_);
    // The reopened handle replaces h_, so TearDown closes this one.
    h_ = open_serial("L1");
    ASSERT_NE(h_, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h_, 1), 1);
    // Without auto-detach, a driver detached by hand stays detached.
    ASSERT_EQ(libusb_detach_kernel_driver(h_, 0), 0);
    ASSERT_EQ(libusb_claim_interface(h_, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h_, 0), LIBUSB_ERROR_BUSY) << "claimed by us";
    ASSERT_EQ(libusb_release_interface(h_, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h_, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h_, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h_, 0), 1);
}

// Only alternate setting 0 exists. Alt 1 and interface 2 are NOT_FOUND, just as an unclaimed
// interface is.
TEST_F(OpenBridge, OnlyAlternateSettingZeroOfAClaimedInterface) {
    EXPECT_EQ(libusb_set_interface_alt_setting(h_, 0, 0), LIBUSB_ERROR_NOT_FOUND) << "unclaimed";
    stream();
    EXPECT_EQ(libusb_set_interface_alt_setting(h_, 0, 0), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(h_, 0, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_set_interface_alt_setting(h_, 2, 0), LIBUSB_ERROR_NOT_FOUND);
}

// What a high-speed FTDI bridge does not have fails with the code libusb gives on Linux.
TEST_F(OpenBridge, WhatTheChipLacksFailsCleanly) {
    stream();
    unsigned char buf[64];
    int got = -1;
    // 0x81 is a bulk endpoint, so an interrupt transfer on it fails with LIBUSB_ERROR_IO and
    // reports 0 bytes; got starts at -1 to show it was written.
    EXPECT_EQ(libusb_interrupt_transfer(h_, 0x81, buf, sizeof buf, &got, 100), LIBUSB_ERROR_IO);
    EXPECT_EQ(got, 0);
    // A four-packet isochronous transfer on that bulk endpoint is refused at submission. It never
    // runs, so its null callback is never called and it is freed at once.
    libusb_transfer* iso = libusb_alloc_transfer(4);
    libusb_fill_iso_transfer(iso, h_, 0x81, buf, sizeof buf, 4, nullptr, nullptr, 100);
    EXPECT_EQ(libusb_submit_transfer(iso), LIBUSB_ERROR_IO);
    libusb_free_transfer(iso);
    libusb_bos_descriptor* bos = nullptr;
    // A USB 2.0 device has no BOS: the request stalls and bos stays null. Bulk streams, device
    // memory and SuperSpeed companions are likewise absent.
    EXPECT_EQ(libusb_get_bos_descriptor(h_, &bos), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(bos, nullptr);
    unsigned char eps[] = {0x81};
    EXPECT_EQ(libusb_alloc_streams(h_, 4, eps, 1), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_dev_mem_alloc(h_, 4096), nullptr);
    libusb_device* d = libusb_get_device(h_);
    // For a bulk endpoint the answer is wMaxPacketSize, 512 at high speed.
    EXPECT_EQ(libusb_get_max_iso_packet_size(d, 0x81), 512) << "bulk: wMaxPacketSize";
    EXPECT_EQ(libusb_get_max_packet_size(d, 0x85), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_get_device_speed(d), LIBUSB_SPEED_HIGH);
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(d, &cfg), 0);
    libusb_ss_endpoint_companion_descriptor* comp = nullptr;
    EXPECT_EQ(libusb_get_ss_endpoint_companion_descriptor(
                  ctx_, &cfg->interface[0].altsetting[0].endpoint[0], &comp),
              LIBUSB_ERROR_NOT_FOUND);
    libusb_free_config_descriptor(cfg);
}

// Two bridges and the root hub make three devices. The hub, known by vendor ID 0x1d6b, has class
// HUB, no port path and no parent, and cannot be opened. Each bridge has a one-entry path equal to
// its port number and a parent with that vendor ID on its own bus.
TEST_F(BusTest, EachBridgeSitsOnAPortOfItsBussRootHub) {
    Device a = make_device("T1");
    Device b = make_device("T2");
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(n, 3) << "two bridges and the root hub";
    std::set<int> ports;
    libusb_device* hub = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(list[i], &desc);
        // Room for seven port numbers; a bridge fills only the first.
        std::uint8_t path[7] = {};
        const int depth = libusb_get_port_numbers(list[i], path, sizeof path);
        if (desc.idVendor == 0x1d6b) {
            hub = list[i];
            EXPECT_EQ(desc.bDeviceClass, LIBUSB_CLASS_HUB);
            EXPECT_EQ(depth, 0);
            EXPECT_EQ(libusb_get_parent(list[i]), nullptr);
            libusb_device_handle* h = nullptr;
            EXPECT_EQ(libusb_open(list[i], &h), LIBUSB_ERROR_ACCESS);
            continue;
        }
        ASSERT_EQ(depth, 1);
        EXPECT_EQ(path[0], libusb_get_port_number(list[i]));
        // A zero-length path buffer is rejected with INVALID_PARAM, not read as depth zero.
        EXPECT_EQ(libusb_get_port_numbers(list[i], path, 0), LIBUSB_ERROR_INVALID_PARAM);
        ports.insert(path[0]);
        libusb_device* parent = libusb_get_parent(list[i]);
        ASSERT_NE(parent, nullptr);
        libusb_device_descriptor pd{};
        libusb_get_device_descriptor(parent, &pd);
        EXPECT_EQ(pd.idVendor, 0x1d6b);
        EXPECT_EQ(libusb_get_bus_number(parent), libusb_get_bus_number(list[i]));
    }
    // The two bridges take ports 1 and 2, one each.
    EXPECT_EQ(ports, (std::set<int>{1, 2}));
    ASSERT_NE(hub, nullptr);
    // The parent must be the very libusb_device object the list holds for the hub, not merely a
    // device with the same descriptor.
    for (ssize_t i = 0; i < n; ++i) {
        if (list[i] != hub) {
            EXPECT_EQ(libusb_get_parent(list[i]), hub) << "the parent is the listing's hub";
        }
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

// Records each callback as (event, idProduct). With stop_after 0 the callback never deregisters.
// Otherwise it returns 1, which libusb takes as a request to deregister, once the log holds that
// many events.
struct HotplugLog {
    std::vector<std::pair<int, int>> events;  // (event, idProduct)
    int stop_after = 0;                       // return 1 (deregister) at this many events
};

int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event,
                           void* user) {
    auto* log = static_cast<HotplugLog*>(user);
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(dev, &d);
    log->events.emplace_back(event, d.idProduct);
    return log->stop_after != 0 && static_cast<int>(log->events.size()) >= log->stop_after;
}

// Only vendor 0x0403 is watched. ENUMERATE reports the first bridge (0x6010) during registration.
// Then an FT232H bridge (0x6014) arrives and the first leaves, in that order. Detaching the second
// makes the fourth event, after which the callback deregisters and the reattach goes unreported.
TEST_F(BusTest, HotplugCallbacksSeeArrivalsAndDepartures) {
    Device first = make_device("H1");
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    HotplugLog log;
    libusb_hotplug_callback_handle handle = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_ENUMERATE, 0x0403, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &log, &handle),
              0);
    EXPECT_EQ(log.events,
              (std::vector<std::pair<int, int>>{{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0x6010}}))
        << "ENUMERATE: the device already there arrives during registration";
    EXPECT_EQ(libusb_hotplug_get_user_data(ctx, handle), &log);
    Device second = make_device("H2", "KRV", "PCB_QEL", VUSB_CHIP_FT232H);
    vusb_device_detach(first.get());
    // One 10 s budget is shared by both waits below.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (log.events.size() < 3 && Clock::now() < deadline) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    EXPECT_EQ(log.events,
              (std::vector<std::pair<int, int>>{{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0x6010},
                                                {LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0x6014},
                                                {LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0x6010}}));
    // A callback that returns 1 is deregistered.
    log.stop_after = 4;
    vusb_device_detach(second.get());
    vusb_device_attach(second.get());
    while (log.events.size() < 4 && Clock::now() < deadline) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    // A further 50 ms of event handling gives a fifth event, which must not come, the chance to
    // arrive.
    timeval tv{0, 50000};
    libusb_handle_events_timeout(ctx, &tv);
    EXPECT_EQ(log.events.size(), 4u) << "no event after the callback asked to go";
    // Once the callback is deregistered, its handle no longer yields the user data, so nullptr
    // comes back.
    EXPECT_EQ(libusb_hotplug_get_user_data(ctx, handle), nullptr);
    libusb_exit(ctx);
}

}  // namespace
