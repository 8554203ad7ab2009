// Ownership, guard and open sequence of the libftdi context.
#include "ftdi_context.hpp"

#include <algorithm>

#include "usb_strings.hpp"

FtdiContext::FtdiContext() noexcept : ctx(ftdi_new()) {}

FtdiContext::~FtdiContext() {
    release();
}

FtdiContext::FtdiContext(FtdiContext&& other) noexcept
    : ctx(std::exchange(other.ctx, nullptr)), opened(other.opened) {}

FtdiContext& FtdiContext::operator=(FtdiContext&& other) noexcept {
    if (this != &other) {
        release();
        ctx = std::exchange(other.ctx, nullptr);
        opened = other.opened;
    }
    return *this;
}

void FtdiContext::release() noexcept {
    if (ctx == nullptr) {
        return;
    }
    // Does nothing on a context whose device was never opened.
    ftdi_usb_close(ctx);
    ftdi_free(ctx);
    ctx = nullptr;
}

bool FtdiContext::open(const std::string& serial_number, ftdi_interface interface,
                       std::uint8_t mode, std::uint8_t bit_mask) {
    ftdi_device_list* devices = nullptr;
    if (call(ftdi_usb_find_all, &devices, 0, 0) < 0) {
        return false;
    }
    for (ftdi_device_list* entry = devices; entry != nullptr; entry = entry->next) {
        UsbString serial{};
        // An unreadable serial leaves the buffer cleared; only an empty wanted text matches it.
        call(ftdi_usb_get_strings, entry->dev, nullptr, 0, nullptr, 0, serial.data(),
             static_cast<int>(serial.size()));
        if (!begins_with(serial, serial_number)) {
            continue;
        }
        // All three steps run even after a failure: the device stays open until destruction.
        opened = call(ftdi_usb_open_dev, entry->dev) == 0;
        opened = (call(ftdi_set_interface, interface) == 0) && opened;
        opened = (call(ftdi_set_bitmode, bit_mask, mode) == 0) && opened;
        break;
    }
    guard();
    ftdi_list_free(&devices);
    return opened;
}

int FtdiContext::set_latency_timer(std::uint8_t latency_ms) {
    return call(ftdi_set_latency_timer, latency_ms);
}

int FtdiContext::flush() {
    return call(ftdi_tcioflush);
}

int FtdiContext::read_data(std::uint8_t* buffer, int size) {
    return call(ftdi_read_data, buffer, size);
}
