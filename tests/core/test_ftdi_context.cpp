// FtdiContext without a device: the null-context guard and libftdi's codes for a missing device.
#include "ftdi_context.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vusb/vusb.h"

namespace {

class FtdiContextWithoutDevice : public ::testing::Test {
protected:
    // The virtual bus is empty: no test here may find a device, real or emulated.
    void SetUp() override {
        ASSERT_EQ(vusb_magic(), VUSB_MAGIC) << "libftdi must be bound to the virtual USB bus";
        vusb_detach_all();
    }
};

void expect_null_guard(const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "a call on a moved-from context must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't call libftdi function, ctx handle is null");
    }
}

TEST_F(FtdiContextWithoutDevice, MovedFromContextRefusesEveryCall) {
    FtdiContext source;
    ASSERT_NE(source.ctx, nullptr);
    FtdiContext target(std::move(source));
    EXPECT_NE(target.ctx, nullptr);
    EXPECT_EQ(source.ctx, nullptr);
    std::uint8_t byte = 0;
    expect_null_guard([&] { source.open("", INTERFACE_A, 0x40, 0xFF); });
    expect_null_guard([&] { source.set_latency_timer(2); });
    expect_null_guard([&] { source.flush(); });
    expect_null_guard([&] { source.read_data(&byte, 1); });
    // Destroying `source` afterwards must do nothing (no double free under the sanitizers).
}

TEST_F(FtdiContextWithoutDevice, UnopenedContextReturnsLibftdiCodes) {
    FtdiContext context;
    std::uint8_t buffer[16] = {};
    EXPECT_EQ(context.set_latency_timer(0), -1);  // refused before the device is looked at
    EXPECT_EQ(context.set_latency_timer(2), -3);
    EXPECT_EQ(context.flush(), -3);
    EXPECT_EQ(context.read_data(buffer, sizeof buffer), -666);
}

TEST_F(FtdiContextWithoutDevice, OpenOnEmptyBusFindsNothingAndDoesNotThrow) {
    FtdiContext context;
    EXPECT_FALSE(context.open("", INTERFACE_A, 0x40, 0xFF));
    EXPECT_FALSE(context.opened);
}

}  // namespace
