// The core's board listing and opening by serial number, against devices on the virtual bus.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "enumeration.hpp"
#include "ftdi_context.hpp"
#include "vusb/vusb.h"
#include "vusb_test_support.hpp"

using namespace vusb_test;

namespace {

// Tests list_pcb_qel and FtdiContext::open against FT2232H devices plugged on the virtual bus.
// plug builds each device from a Dev record while it is detached, sets its IDs, arms the one fault
// the record names and only then attaches it, so nothing can enumerate the device before its fault
// is in place. Each test then reads the per-device counters to check what the code under test
// opened, claimed and configured. BusTest's teardown afterwards checks that no libusb context,
// handle, device reference or transfer was left alive. Fault names the single failure a device
// gets, and none leaves it working.
enum class Fault {
    none,
    open_access,
    claim_busy,
    manufacturer_unreadable,
    serial_unreadable,
    bitmode_stalls
};

// The defaults describe a board that lists: maker "KRV", product "PCB_QEL", IDs 0x0403/0x6010 and
// no fault. Aggregate initialisers fill the fields in order, so a case that sets vid must also
// spell out every field before it, as outside_the_default_set_never_looked_at does.
struct Dev {
    const char* serial;
    const char* manufacturer = "KRV";
    const char* product = "PCB_QEL";
    std::uint16_t pid = 0x6010;
    Fault fault = Fault::none;
    std::uint16_t vid = 0x0403;
};

// The returned Devices own the virtual devices, and destroying one frees it, so callers keep the
// vector alive for the whole test. Its order is the attach order, and so the default bus order.
std::vector<Device> plug(const std::vector<Dev>& devs) {
    std::vector<Device> out;
    for (const Dev& d : devs) {
        Device dev = make_device(d.serial, d.manufacturer, d.product, VUSB_CHIP_FT2232H, false);
        vusb_device_set_ids(dev.get(), d.vid, d.pid);
        switch (d.fault) {
            case Fault::none:
                break;
            case Fault::open_access:
                vusb_device_fail_open(dev.get(), LIBUSB_ERROR_ACCESS);
                break;
            case Fault::claim_busy:
                vusb_device_fail_claim(dev.get(), LIBUSB_ERROR_BUSY);
                break;
            case Fault::manufacturer_unreadable:
                vusb_device_fail_string(dev.get(), VUSB_STRING_MANUFACTURER, LIBUSB_ERROR_PIPE);
                break;
            case Fault::serial_unreadable:
                vusb_device_fail_string(dev.get(), VUSB_STRING_SERIAL, LIBUSB_ERROR_PIPE);
                break;
            case Fault::bitmode_stalls:
                // Only the control request 0x0B fails, so the device still opens and claims and
                // fails later, during configuration.
                vusb_device_fail_control(dev.get(), 0x0B, -1, LIBUSB_ERROR_PIPE);
                break;
        }
        // Attaching last means the device is seen with its IDs and fault already set.
        vusb_device_attach(dev.get());
        out.push_back(std::move(dev));
    }
    return out;
}

// The vendor and product IDs that listing is expected to look at. A device outside this set must
// show no open attempt at all.
bool in_default_set(const Dev& d) {
    return d.vid == 0x0403 && (d.pid == 0x6001 || d.pid == 0x6010 || d.pid == 0x6011 ||
                               d.pid == 0x6014 || d.pid == 0x6015);
}

}  // namespace

// ---- list_pcb_qel ---------------------------------------------------------------------------

struct ListCase {
    const char* name;
    std::vector<Dev> devices;
    std::vector<std::string> expected;
};

// BusTest supplies the teardown leak checks for every parameterised case.
class ListBoards : public BusTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListBoards, ListsMatchingSerialsInBusOrder) {
    const ListCase& c = GetParam();
    const auto devices = plug(c.devices);
    EXPECT_EQ(list_pcb_qel(), c.expected);
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const vusb_counters seen = counters(devices[k].get());
        // Listing must close every handle it opened, matching or not.
        EXPECT_EQ(seen.handles_open, 0u) << "device " << k << " left open";
        if (!in_default_set(c.devices[k])) {
            // opens + open_failures counts both successful and failed attempts, so zero means the
            // device was never tried.
            EXPECT_EQ(seen.opens + seen.open_failures, 0u) << "device " << k << " was looked at";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListBoards,
    ::testing::Values(
        ListCase{"no_device", {}, {}},
        ListCase{"two_boards_in_bus_order", {{"B2"}, {"A1"}}, {"B2", "A1"}},
        ListCase{"duplicates_kept", {{"SAME"}, {"X"}, {"SAME"}}, {"SAME", "X", "SAME"}},
        ListCase{"strings_that_begin_with_the_wanted_text",
                 {{"P1", "KRV Instruments", "PCB_QEL-2 rev B"}, {"P2", "KRVX", "PCB_QEL"}},
                 {"P1", "P2"}},
        ListCase{"other_makers_and_products_left_out",
                 {{"N1", "XKRV"},
                  {"N2", "KR"},
                  {"N3", "KRV", "PCB_QE"},
                  {"N4", "KRV", "Dual RS232-HS"},
                  {"OK"}},
                 {"OK"}},
        ListCase{"lower_case_does_not_match", {{"L1", "krv"}, {"L2", "KRV", "pcb_qel"}}, {}},
        ListCase{"every_product_of_the_default_set",
                 {{"D1", "KRV", "PCB_QEL", 0x6001},
                  {"D2", "KRV", "PCB_QEL", 0x6011},
                  {"D3", "KRV", "PCB_QEL", 0x6014},
                  {"D4", "KRV", "PCB_QEL", 0x6015}},
                 {"D1", "D2", "D3", "D4"}},
        ListCase{"outside_the_default_set_never_looked_at",
                 {{"V1", "KRV", "PCB_QEL", 0x6010, Fault::none, 0x1234},
                  {"V2", "KRV", "PCB_QEL", 0x6012},
                  {"IN"}},
                 {"IN"}},
        ListCase{"unopenable_or_unreadable_left_out",
                 {{"U1", "KRV", "PCB_QEL", 0x6010, Fault::open_access},
                  {"U2", "KRV", "PCB_QEL", 0x6010, Fault::manufacturer_unreadable},
                  {"OK"}},
                 {"OK"}},
        ListCase{"board_without_serial_listed_empty", {{nullptr}, {"S2"}}, {"", "S2"}},
        ListCase{"unreadable_serial_listed_empty",
                 {{"S1", "KRV", "PCB_QEL", 0x6010, Fault::serial_unreadable}},
                 {""}},
        ListCase{"non_ascii_serial_as_libusb_delivers_it",
                 {{"Gr\xC3\xBC\xC3\x9F"
                   "e"}},
                 {"Gr??e"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Attach order and list order are set opposite here, so a listing that followed the attach order
// would fail.
TEST_F(BusTest, ListingFollowsTheBusOrderNotTheAttachOrder) {
    const auto devices = plug({{"FIRST"}, {"SECOND"}});
    vusb_device_set_list_order(devices[0].get(), 2);
    vusb_device_set_list_order(devices[1].get(), 1);
    EXPECT_EQ(list_pcb_qel(), (std::vector<std::string>{"SECOND", "FIRST"}));
}

// ---- FtdiContext::open ----------------------------------------------------------------------

struct OpenCase {
    const char* name;
    std::vector<Dev> devices;
    std::string wanted;
    bool opened;
    int device_open;  // index of the device left open and claimed, -1 for none
};

class OpenBySerial : public BusTest, public ::testing::WithParamInterface<OpenCase> {};

// The braces bound ctx's lifetime, so the loop after them can check that destroying it closed the
// device.
TEST_P(OpenBySerial, OpensTheFirstDeviceWhoseSerialBeginsWithTheWantedText) {
    const OpenCase& c = GetParam();
    const auto devices = plug(c.devices);
    {
        FtdiContext ctx;
        EXPECT_EQ(ctx.open(c.wanted, INTERFACE_A, BITMODE_SYNCFF, 0xFF), c.opened);
        EXPECT_EQ(ctx.opened, c.opened);
        for (std::size_t k = 0; k < devices.size(); ++k) {
            const vusb_counters seen = counters(devices[k].get());
            // device_open of -1 matches no index, so every device must then show no open handle
            // and no claim.
            const bool chosen = static_cast<int>(k) == c.device_open;
            EXPECT_EQ(seen.handles_open, chosen ? 1u : 0u) << "device " << k;
            EXPECT_EQ(seen.claims, chosen ? 1u : 0u) << "device " << k;
            // Bitmode and mask are checked only on success, because a failed open may stop before
            // configuring.
            if (chosen && c.opened) {
                EXPECT_EQ(seen.bitmode, BITMODE_SYNCFF);
                EXPECT_EQ(seen.bitmask, 0xFF);
            }
        }
    }
    for (const auto& d : devices)
        EXPECT_EQ(counters(d.get()).handles_open, 0u) << "destruction closes the device";
}

// 128 characters, far longer than any serial plugged here.
const std::string too_long(128, 'S');

// Matching is by prefix over the bus order, with the serial as libusb's ASCII form, so non-ASCII
// characters only match as '?'. Devices that fail to open or to read their serial are skipped in
// favour of later ones. A claim failure yields no open device, while a bitmode failure leaves
// device 0 open and claimed until ctx is destroyed.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenBySerial,
    ::testing::Values(
        OpenCase{"exact", {{"A1"}, {"B2"}}, "B2", true, 1},
        OpenCase{"empty_wanted_opens_the_first", {{"Z9"}, {"A1"}}, "", true, 0},
        OpenCase{"wanted_is_a_prefix_of_the_device_serial", {{"XX"}, {"ABC"}}, "AB", true, 1},
        OpenCase{"first_listed_of_two_prefix_matches", {{"ABC"}, {"AB"}}, "AB", true, 0},
        OpenCase{"device_serial_shorter_than_wanted", {{"AB"}}, "ABC", false, -1},
        OpenCase{"case_sensitive", {{"ABC"}}, "abc", false, -1},
        OpenCase{"non_ascii_only_as_question_marks",
                 {{"Gr\xC3\xBC"
                   "n"}},
                 "Gr\xC3\xBC"
                 "n",
                 false,
                 -1},
        OpenCase{"question_mark_form_matches",
                 {{"Gr\xC3\xBC"
                   "n"}},
                 "Gr?n",
                 true,
                 0},
        OpenCase{"wanted_of_128_characters_never_matches", {{"SSSS"}}, too_long, false, -1},
        OpenCase{"no_device", {}, "A1", false, -1},
        OpenCase{"unopenable_device_passed_over",
                 {{"A1", "KRV", "PCB_QEL", 0x6010, Fault::open_access}, {"A1"}},
                 "A1",
                 true,
                 1},
        OpenCase{"unreadable_serial_passed_over",
                 {{"A1", "KRV", "PCB_QEL", 0x6010, Fault::serial_unreadable}, {"A1"}},
                 "A1",
                 true,
                 1},
        OpenCase{"busy_device_not_opened",
                 {{"A1", "KRV", "PCB_QEL", 0x6010, Fault::claim_busy}},
                 "A1",
                 false,
                 -1},
        OpenCase{"bitmode_failure_leaves_the_device_open",
                 {{"A1", "KRV", "PCB_QEL", 0x6010, Fault::bitmode_stalls}},
                 "A1",
                 false,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusTest, OpenedBoardIsConfiguredAndStreams) {
    Device dev = make_device("Q1");
    FtdiContext ctx;
    ASSERT_TRUE(ctx.open("Q1", INTERFACE_A, BITMODE_SYNCFF, 0xFF));
    // A latency of 0 is rejected with -1 and 16 is accepted. The counter shows the device really
    // received 16.
    EXPECT_EQ(ctx.set_latency_timer(0), -1);
    EXPECT_EQ(ctx.set_latency_timer(16), 0);
    EXPECT_EQ(counters(dev.get()).latency_ms, 16);
    EXPECT_EQ(ctx.flush(), 0);
    // 1000 whole frames of 12 bytes.
    std::vector<std::uint8_t> buf(12 * 1000);
    ASSERT_EQ(ctx.read_data(buf.data(), static_cast<int>(buf.size())),
              static_cast<int>(buf.size()));
    const vusb_counters seen = counters(dev.get());
    // The flush purges each direction exactly once.
    EXPECT_EQ(seen.purges_host_to_chip, 1u);
    EXPECT_EQ(seen.purges_chip_to_host, 1u);
    EXPECT_EQ(seen.bytes_written, 0u) << "nothing is ever sent to the board";
    // The flush emptied the chip; the board went on, so the read starts where it then was.
    EXPECT_EQ(buf, counter_stream(seen.bytes_purged, buf.size()));
}

// After the move only b owns the handle. The open-handle count stays at 1, so the move closed
// nothing, and BusTest's teardown shows that b's destructor closes it.
TEST_F(BusTest, MovedFromContextThrowsAndItsDestructorDoesNothing) {
    Device dev = make_device("M1");
    FtdiContext a;
    ASSERT_TRUE(a.open("M1", INTERFACE_A, BITMODE_SYNCFF, 0xFF));
    FtdiContext b(std::move(a));
    // Using the moved-from context throws before touching its null buffer.
    EXPECT_THROW(a.read_data(nullptr, 0), std::runtime_error);
    EXPECT_EQ(counters(dev.get()).handles_open, 1u);
    std::uint8_t buf[12];
    EXPECT_EQ(b.read_data(buf, 12), 12);
}
