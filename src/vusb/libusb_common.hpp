// Helpers shared by the files of the libusb-1.0 stand-in: handles to models, transfer layout,
// the default context, descriptors of the emulated devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <libusb.h>

#include "bus.hpp"
#include "context.hpp"
#include "descriptors.hpp"

namespace vusb {

// The default context (libusb_init(NULL)); null until one exists.
libusb_context* resolve(libusb_context* ctx);

inline Device& model(libusb_device_handle* h) {
    return *h->udev->dev;
}

// Caller holds the model's mutex.
inline bool plugged(libusb_device_handle* h) {
    return model(h).plugged(h->udev->generation);
}

// Bulk endpoints per channel: IN 0x81/0x83, OUT 0x02/0x04.
inline int interface_of(unsigned char endpoint) {
    return ((endpoint & 0x7F) - 1) / 2;
}

// Whether `endpoint` is one of the chip's bulk endpoints.
inline bool bulk_endpoint(const Device& d, unsigned char endpoint) {
    const int number = endpoint & 0x7F;
    if (number == 0 || (endpoint & 0x70) != 0)
        return false;
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    return in == ((number & 1) == 1) && interface_of(endpoint) < d.channels;
}

// The private part of an async transfer sits in front of the public struct.
inline constexpr std::size_t private_size =
    (sizeof(TransferPrivate) + alignof(libusb_transfer) - 1) / alignof(libusb_transfer) *
    alignof(libusb_transfer);

inline TransferPrivate* private_of(libusb_transfer* t) {
    return reinterpret_cast<TransferPrivate*>(reinterpret_cast<unsigned char*>(t) - private_size);
}

inline libusb_transfer* public_of(TransferPrivate* p) {
    return reinterpret_cast<libusb_transfer*>(reinterpret_cast<unsigned char*>(p) + private_size);
}

libusb_transfer_status status_of(int error);

}  // namespace vusb
