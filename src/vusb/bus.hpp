// The virtual bus: which emulated devices are plugged in, and process-wide counts of libusb
// objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "device.hpp"

struct libusb_context;
struct libusb_device;

namespace vusb {

// Registry of attached devices and open contexts. One per process, never destroyed, because
// libusb calls may still arrive from other libraries' destructors at exit.
// Thread contract: `mutex` guards the lists; it is taken before a context's or a device's mutex,
// never after. The counters are atomics.
class Bus {
public:
    static Bus& get();

    void attach(const std::shared_ptr<Device>& dev);
    void detach(const std::shared_ptr<Device>& dev);
    void detach_all();
    // Attached devices in listing order (order key, then attach order).
    std::vector<std::shared_ptr<Device>> snapshot();
    // A listing's libusb_device of `dev` (one reference, counted in devices_referenced), with
    // `parent` (may be null) referenced as its hub; and the root hub of a bus.
    libusb_device* new_udev(const std::shared_ptr<Device>& dev, libusb_context* ctx,
                            libusb_device* parent);
    libusb_device* new_hub(std::uint8_t bus, libusb_context* ctx);

    void add_context(libusb_context* ctx);
    void remove_context(libusb_context* ctx);
    // Wakes async event loops so that they notice an unplug or a cancel.
    void wake_contexts();
    // Consumes one injected libusb_init failure, if any is pending.
    int take_init_failure();
    void set_init_failure(int error, std::uint32_t count);
    // Whether this libusb_alloc_transfer call is the one an injected failure waits for.
    bool take_alloc_failure();
    void set_alloc_failure(std::uint64_t nth);

    std::atomic<std::uint64_t> contexts_open{0};
    std::atomic<unsigned long> next_session{1};
    std::atomic<std::uint64_t> contexts_created{0};
    std::atomic<std::uint64_t> handles_open{0};
    std::atomic<std::uint64_t> devices_referenced{0};
    std::atomic<std::uint64_t> transfers_allocated{0};
    std::uint64_t devices_attached();

private:
    Bus() = default;
    // Queues a hotplug event on every context with a callback for it (bus lock held).
    void queue_hotplug(const std::shared_ptr<Device>& dev, int event);
    std::mutex mutex_;
    std::vector<std::shared_ptr<Device>> attached_;
    std::vector<libusb_context*> contexts_;
    std::uint64_t next_seq_ = 1;
    std::uint64_t alloc_failure_in_ = 0;  // calls to go until the failure (0: none), under mutex_
    std::uint8_t next_address_ = 2;       // 1 is the root hub's
    int init_error_ = 0;
    std::uint32_t init_failures_ = 0;
};

}  // namespace vusb
