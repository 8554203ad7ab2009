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

    void add_context(libusb_context* ctx);
    void remove_context(libusb_context* ctx);
    // Wakes async event loops so that they notice an unplug or a cancel.
    void wake_contexts();
    // Consumes one injected libusb_init failure, if any is pending.
    int take_init_failure();
    void set_init_failure(int error, std::uint32_t count);

    std::atomic<std::uint64_t> contexts_open{0};
    std::atomic<std::uint64_t> contexts_created{0};
    std::atomic<std::uint64_t> handles_open{0};
    std::atomic<std::uint64_t> devices_referenced{0};
    std::atomic<std::uint64_t> transfers_allocated{0};
    std::uint64_t devices_attached();

private:
    Bus() = default;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Device>> attached_;
    std::vector<libusb_context*> contexts_;
    std::uint64_t next_seq_ = 1;
    std::uint8_t next_address_ = 1;
    int init_error_ = 0;
    std::uint32_t init_failures_ = 0;
};

}  // namespace vusb
