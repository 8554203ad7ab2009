// Helpers shared by the virtual-bus tests: owned devices and libftdi contexts, expected streams, a
// leak check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ftdi.h>
#include <gtest/gtest.h>

#include "vusb/vusb.h"

namespace vusb_test {

struct DeviceDeleter {
    void operator()(vusb_device* d) const { vusb_device_free(d); }
};
using Device = std::unique_ptr<vusb_device, DeviceDeleter>;

// A device with the three strings (nullptr = absent), attached unless told otherwise.
inline Device make_device(const char* serial, const char* manufacturer = "KRV",
                          const char* product = "PCB_QEL", int chip = VUSB_CHIP_FT2232H,
                          bool attach = true) {
    Device d(vusb_device_new(chip));
    vusb_device_set_string(d.get(), VUSB_STRING_MANUFACTURER, manufacturer);
    vusb_device_set_string(d.get(), VUSB_STRING_PRODUCT, product);
    vusb_device_set_string(d.get(), VUSB_STRING_SERIAL, serial);
    if (attach)
        vusb_device_attach(d.get());
    return d;
}

inline vusb_counters counters(vusb_device* d) {
    vusb_counters c{};
    vusb_device_counters(d, &c, sizeof(c));
    return c;
}

struct FtdiDeleter {
    void operator()(ftdi_context* f) const { ftdi_free(f); }
};
using Ftdi = std::unique_ptr<ftdi_context, FtdiDeleter>;
inline Ftdi make_ftdi() {
    return Ftdi(ftdi_new());
}

// Bytes [pos, pos + n) of the counter board's stream.
inline std::vector<std::uint8_t> counter_stream(std::uint64_t pos, std::size_t n, int flags = 0) {
    std::vector<std::uint8_t> out;
    out.reserve(n + 12);
    std::uint8_t frame[12];
    for (std::uint64_t k = pos / 12; out.size() < n + pos % 12; ++k) {
        vusb_counter_frame(k, flags, frame);
        out.insert(out.end(), frame, frame + 12);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(pos % 12));
    out.resize(n);
    return out;
}

// Polls `pred` (which reads counters, and so advances the board's clock) until it holds or the
// generous deadline passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every test leaves the bus as it found it: nothing plugged, no libusb object still alive.
class BusTest : public ::testing::Test {
protected:
    void TearDown() override {
        vusb_detach_all();
        vusb_bus_stats s{};
        vusb_bus_stats_get(&s, sizeof(s));
        EXPECT_EQ(s.contexts_open, 0u) << "a libusb context was not freed";
        EXPECT_EQ(s.handles_open, 0u) << "a device handle was not closed";
        EXPECT_EQ(s.devices_referenced, 0u) << "a libusb_device reference leaked";
        EXPECT_EQ(s.transfers_allocated, 0u) << "a transfer was not freed";
    }
};

}  // namespace vusb_test
