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

namespace vusb {

// A registered hotplug callback.
struct Hotplug {
    int handle = 0;
    int events = 0;
    int vendor = -1;  // LIBUSB_HOTPLUG_MATCH_ANY = -1
    int product = -1;
    int dev_class = -1;
    libusb_hotplug_callback_fn fn = nullptr;
    void* user_data = nullptr;
};

// A plug or unplug waiting for the context's event handling.
struct HotplugEvent {
    std::shared_ptr<Device> dev;
    libusb_hotplug_event event;
    libusb_device* udev = nullptr;  // referenced; the device as a listing would show it
};

}  // namespace vusb

// One libusb_init. Owns the list of submitted async transfers and the hotplug callbacks; their
// callbacks run only inside this context's event handling, in the caller's thread.
// Thread contract: `mutex` guards every member; taken before a device's mutex.
struct libusb_context {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<vusb::TransferPrivate*> in_flight;
    std::vector<vusb::Hotplug> hotplug;
    std::vector<vusb::HotplugEvent> hotplug_pending;
    int next_hotplug = 1;
    // The last transfer in flight completed: the next event wait ends at once, since nothing can
    // complete in it (ftdi_readstream's last wait would otherwise cost its whole timeout).
    bool drained = false;
    int interrupted = 0;            // libusb_interrupt_event_handler calls not yet seen by a wait
    std::uint64_t completions = 0;  // transfers completed so far (libusb_wait_for_event)
    // libusb_lock_events / libusb_lock_event_waiters, for callers that drive events themselves.
    std::mutex events_lock;
    std::atomic<bool> events_locked{false};
    std::mutex waiters_lock;
};

// A reference to one plug of one device, as found by one listing. Refcounted; it may outlive
// its context (libftdi can free a device list after ftdi_free), so it only remembers `ctx`
// for async transfers of handles opened through it.
// A root hub (one per bus number in use) has no model: `dev` is null. A bridge's `parent` is its
// listing's root hub, referenced.
struct libusb_device {
    std::atomic<int> refs{1};
    std::shared_ptr<vusb::Device> dev;
    std::uint64_t generation = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint8_t port = 0;
    libusb_device* parent = nullptr;
    libusb_context* ctx = nullptr;
    unsigned long session = 0;
};

// An open handle. Owned by whoever opened it until libusb_close; holds a reference to its
// libusb_device. Used by one thread at a time as with real libusb; the device model behind it
// is locked per call.
struct libusb_device_handle {
    libusb_device* udev = nullptr;
    bool auto_detach = false;
    std::uint32_t detached_by_claim = 0;  // interfaces whose driver the auto-detach took away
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
    Clock::time_point deadline{};  // on the device's clock (the bus clock under usb2)
    Clock::time_point queued{};    // usb2: bus time the transfer was queued
    InTransfer in{};
    libusb_context* ctx = nullptr;
    std::uint32_t stream_id = 0;
};

}  // namespace vusb
