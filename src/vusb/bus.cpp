// Plugging and unplugging emulated devices, and the registry of contexts to wake.
#include "bus.hpp"

#include <algorithm>

#include "context.hpp"

#include <libusb.h>

namespace vusb {

Bus& Bus::get() {
    // The object is never deleted, so no destructor runs at process exit.
    static Bus* bus = new Bus();  // immortal on purpose, see the class comment
    return *bus;
}

void Bus::attach(const std::shared_ptr<Device>& dev) {
    // The bus lock is taken before the device lock, the order the class contract fixes. Attaching
    // a device that is already attached returns without queuing any event.
    std::lock_guard bus_lock(mutex_);
    {
        std::lock_guard dev_lock(dev->mutex);
        if (dev->attached)
            return;
        dev->attached = true;
        // The bumped generation marks this plug as distinct from earlier ones; new_udev copies it
        // into each libusb_device.
        ++dev->generation;
        dev->attach_seq = next_seq_++;
        if (dev->fixed_address != 0) {
            dev->address = dev->fixed_address;
        } else {
            // Automatic addresses cycle 2..127: after 127 is handed out, the next one is 2. A
            // fixed address leaves the counter alone.
            dev->address = next_address_;
            next_address_ = next_address_ >= 127 ? 2 : next_address_ + 1;
        }
        // The lowest root-hub port no other device on this bus uses.
        std::uint8_t port = 1;
        // dev is not yet in attached_, so it never blocks its own port. If ports 1 and 3 are taken
        // on the same bus, it gets 2.
        while (std::any_of(attached_.begin(), attached_.end(), [&](const auto& other) {
            return other->bus == dev->bus && other->port == port;
        })) {
            ++port;
        }
        dev->port = port;
        dev->reset_chip_state(dev->now());  // a plug is a power-up of the chip
        for (auto& ch : dev->chan)
            ch.in_halted = ch.out_halted = false;
        attached_.push_back(dev);
    }
    // The call runs while the bus lock is still held, as queue_hotplug expects. It takes each
    // context's mutex only after the bus lock.
    queue_hotplug(dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
}

void Bus::detach(const std::shared_ptr<Device>& dev) {
    {
        std::lock_guard bus_lock(mutex_);
        // Erasing is harmless when dev is absent, but the LEFT event is queued only if it was
        // attached. Detaching twice therefore gives one event.
        std::erase(attached_, dev);
        bool was_attached = false;
        {
            std::lock_guard dev_lock(dev->mutex);
            was_attached = dev->attached;
            if (dev->attached) {
                dev->attached = false;
                ++dev->generation;
                for (auto& ch : dev->chan)
                    ch.claimed_by = nullptr;
            }
            // Wakes threads blocked on this device so they see the unplug.
            dev->cv.notify_all();
        }
        if (was_attached)
            queue_hotplug(dev, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    }
    // This runs after the bus lock is released, because wake_contexts takes mutex_ again and
    // std::mutex is not recursive.
    wake_contexts();
}

void Bus::queue_hotplug(const std::shared_ptr<Device>& dev, int event) {
    for (auto* ctx : contexts_) {
        std::lock_guard ctx_lock(ctx->mutex);
        // A context with no hotplug callbacks gets neither an event nor a libusb_device.
        if (ctx->hotplug.empty())
            continue;
        // Each context gets its own libusb_device, with one reference, and no parent hub.
        auto* udev = new_udev(dev, ctx, nullptr);
        ctx->hotplug_pending.push_back(
            HotplugEvent{dev, static_cast<libusb_hotplug_event>(event), udev});
        ctx->cv.notify_all();
    }
}

libusb_device* Bus::new_udev(const std::shared_ptr<Device>& dev, libusb_context* ctx,
                             libusb_device* parent) {
    auto* u = new libusb_device();
    u->dev = dev;
    u->ctx = ctx;
    // session comes from an atomic counter, so no two libusb_device objects share it.
    u->session = next_session++;
    {
        std::lock_guard lock(dev->mutex);
        u->generation = dev->generation;
        u->bus = dev->bus;
        // A device seen leaving keeps the address and port it had.
        u->address = dev->address;
        u->port = dev->port;
    }
    if (parent != nullptr) {
        // The child holds one reference on its hub.
        parent->refs.fetch_add(1, std::memory_order_relaxed);
        u->parent = parent;
    }
    ++devices_referenced;
    return u;
}

libusb_device* Bus::new_hub(std::uint8_t bus, libusb_context* ctx) {
    auto* u = new libusb_device();
    u->ctx = ctx;
    u->bus = bus;
    u->address = 1;  // a root hub takes address 1 of its bus, as on Linux
    u->session = next_session++;
    ++devices_referenced;
    return u;
}

void Bus::detach_all() {
    std::vector<std::shared_ptr<Device>> all;
    {
        std::lock_guard bus_lock(mutex_);
        // detach erases from attached_ under the same lock, so the loop walks a copy of the list.
        all = attached_;
    }
    for (auto& d : all)
        detach(d);
}

std::vector<std::shared_ptr<Device>> Bus::snapshot() {
    std::lock_guard bus_lock(mutex_);
    std::vector<std::pair<std::pair<int, std::uint64_t>, std::shared_ptr<Device>>> keyed;
    for (const auto& d : attached_) {
        std::lock_guard dev_lock(d->mutex);
        keyed.push_back({{d->order_key, d->attach_seq}, d});
    }
    // Pairs compare by order key, then attach_seq, which is unique. Keys (0,5), (0,2), (-1,9) list
    // as (-1,9), (0,2), (0,5).
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<Device>> out;
    out.reserve(keyed.size());
    for (auto& k : keyed)
        out.push_back(std::move(k.second));
    return out;
}

std::uint64_t Bus::devices_attached() {
    std::lock_guard bus_lock(mutex_);
    return attached_.size();
}

void Bus::add_context(libusb_context* ctx) {
    std::lock_guard bus_lock(mutex_);
    contexts_.push_back(ctx);
}

void Bus::remove_context(libusb_context* ctx) {
    std::lock_guard bus_lock(mutex_);
    std::erase(contexts_, ctx);
}

void Bus::wake_contexts() {
    std::lock_guard bus_lock(mutex_);
    for (auto* ctx : contexts_) {
        std::lock_guard ctx_lock(ctx->mutex);
        ctx->cv.notify_all();
    }
}

int Bus::take_init_failure() {
    std::lock_guard bus_lock(mutex_);
    if (init_failures_ == 0)
        return 0;
    --init_failures_;
    return init_error_;
}

void Bus::set_init_failure(int error, std::uint32_t count) {
    std::lock_guard bus_lock(mutex_);
    init_error_ = error;
    // An error of 0 clears any pending failures whatever count says.
    init_failures_ = error != 0 ? count : 0;
}

bool Bus::take_alloc_failure() {
    std::lock_guard bus_lock(mutex_);
    if (alloc_failure_in_ == 0)
        return false;
    // set_alloc_failure(3) gives false, false, then true on the third call. The countdown is then
    // 0, so no later call fails.
    return --alloc_failure_in_ == 0;
}

void Bus::set_alloc_failure(std::uint64_t nth) {
    std::lock_guard bus_lock(mutex_);
    alloc_failure_in_ = nth;
}

}  // namespace vusb
