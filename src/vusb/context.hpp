// The libusb objects handed to libftdi: contexts, device references, handles and transfers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <libusb.h>

#include "device.hpp"

namespace vusb {
struct TransferPrivate;
}

// One libusb_init. Owns the list of submitted async transfers; their callbacks run only inside
// this context's event handling, in the caller's thread.
// Thread contract: `mutex` guards `in_flight`; taken before a device's mutex.
struct libusb_context {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<vusb::TransferPrivate*> in_flight;
};

// A reference to one plug of one device, as found by one listing. Refcounted; it may outlive
// its context (libftdi can free a device list after ftdi_free), so it only remembers `ctx`
// for async transfers of handles opened through it.
struct libusb_device {
    std::atomic<int> refs{1};
    std::shared_ptr<vusb::Device> dev;
    std::uint64_t generation = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    libusb_context* ctx = nullptr;
};

// An open handle. Owned by whoever opened it until libusb_close; holds a reference to its
// libusb_device. Used by one thread at a time as with real libusb; the device model behind it
// is locked per call.
struct libusb_device_handle {
    libusb_device* udev = nullptr;
    bool auto_detach = false;
};

namespace vusb {

// Private part of an async transfer, allocated in front of the public struct (whose iso
// descriptors are a flexible array and must stay last).
// Thread contract: fields are guarded by the owning context's mutex while in flight.
struct TransferPrivate {
    bool in_flight = false;
    bool cancelled = false;
    int pre_error = 0;  // fault decided at submit
    bool has_deadline = false;
    Clock::time_point deadline{};
    InTransfer in{};
    libusb_context* ctx = nullptr;
};

}  // namespace vusb
