// Plugging and unplugging emulated devices, and the registry of contexts to wake.
#include "bus.hpp"

#include <algorithm>

#include "context.hpp"

namespace vusb {

Bus& Bus::get() {
    static Bus* bus = new Bus();  // immortal on purpose, see the class comment
    return *bus;
}

void Bus::attach(const std::shared_ptr<Device>& dev) {
    std::lock_guard bus_lock(mutex_);
    std::lock_guard dev_lock(dev->mutex);
    if (dev->attached)
        return;
    dev->attached = true;
    ++dev->generation;
    dev->attach_seq = next_seq_++;
    if (dev->fixed_address != 0) {
        dev->address = dev->fixed_address;
    } else {
        dev->address = next_address_;
        next_address_ = next_address_ >= 127 ? 1 : next_address_ + 1;
    }
    dev->reset_chip_state(Clock::now());  // a plug is a power-up of the chip
    attached_.push_back(dev);
}

void Bus::detach(const std::shared_ptr<Device>& dev) {
    {
        std::lock_guard bus_lock(mutex_);
        std::erase(attached_, dev);
        std::lock_guard dev_lock(dev->mutex);
        if (dev->attached) {
            dev->attached = false;
            ++dev->generation;
            for (auto& ch : dev->chan)
                ch.claimed_by = nullptr;
        }
        dev->cv.notify_all();
    }
    wake_contexts();
}

void Bus::detach_all() {
    std::vector<std::shared_ptr<Device>> all;
    {
        std::lock_guard bus_lock(mutex_);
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
    init_failures_ = error != 0 ? count : 0;
}

}  // namespace vusb
