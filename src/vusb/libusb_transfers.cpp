// The libusb-1.0 stand-in, transfers and events: synchronous control, bulk and interrupt
// transfers, asynchronous transfers and the event handling that completes them, under either
// timing of the device (instant, or the USB 2.0 bus clock).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libusb_common.hpp"

using vusb::Bus;
using vusb::Clock;
using vusb::Device;
using vusb::model;
using vusb::plugged;
using vusb::TransferPrivate;

namespace {

using Lock = std::unique_lock<std::mutex>;

// Ends a call on the device: under usb2, sleeps off what the bus clock ran ahead of real time.
// Unplug cuts the sleep short; then the call answers NO_DEVICE.
int leave(Device& d, Lock& lock, libusb_device_handle* h, int result) {
    const auto until = d.host_leave();
    if (until != Clock::time_point{}) {
        d.cv.wait_until(lock, until, [&] { return !plugged(h); });
        d.host_woke(until);
        if (!plugged(h))
            result = LIBUSB_ERROR_NO_DEVICE;
    }
    // A failed synchronous transfer leaves errno as libusb's last non-blocking reap of usbfs
    // does (lsusb prints it after a stalled request).
    if (result < 0)
        errno = EAGAIN;
    return result;
}

// A transfer the device never answers: it ends after the caller's timeout (0 = none: until the
// device goes away). On the bus clock the wait is modelled and slept off on leaving.
int wait_out(Device& d, Lock& lock, libusb_device_handle* h, unsigned int timeout_ms) {
    if (d.timing == Device::Timing::usb2 && timeout_ms != 0) {
        d.bus_now += std::chrono::milliseconds(timeout_ms);
        return LIBUSB_ERROR_TIMEOUT;
    }
    const auto deadline = timeout_ms == 0 ? Clock::time_point::max()
                                          : Clock::now() + std::chrono::milliseconds(timeout_ms);
    d.cv.wait_until(lock, deadline, [&] { return !plugged(h); });
    return plugged(h) ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE;
}

int bulk_in_instant(Device& d, Lock& lock, libusb_device_handle* h, int iface, vusb::InTransfer& t,
                    unsigned int timeout) {
    const auto start = Clock::now();
    const auto deadline =
        timeout == 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(timeout);
    for (auto now = start;; now = Clock::now()) {
        if (!plugged(h))
            return LIBUSB_ERROR_NO_DEVICE;
        Clock::time_point wake;
        if (d.step_in(iface, t, now, wake))
            return t.error;
        if (now >= deadline)
            return LIBUSB_ERROR_TIMEOUT;
        d.cv.wait_until(lock, std::min(wake, deadline));
    }
}

int bulk_in_usb2(Device& d, int iface, vusb::InTransfer& t, unsigned int timeout) {
    const auto start = d.bus_now;
    const auto horizon =
        timeout == 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(timeout);
    Clock::time_point done;
    if (!d.serve_in(iface, t, start, horizon, done)) {
        d.bus_now = horizon;
        return LIBUSB_ERROR_TIMEOUT;
    }
    // The caller sees the completion a host turnaround later; until it queues the next transfer
    // the chip keeps filling.
    d.bus_now = done + vusb::usb2::turnaround;
    return t.error;
}

}  // namespace

extern "C" {

// ---- Synchronous transfers

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char* data, uint16_t wLength,
                                        unsigned int timeout) {
    Device& d = model(h);
    Lock lock(d.mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    d.host_enter();
    int r = d.control(request_type, bRequest, wValue, wIndex, data, wLength);
    if (d.timing == Device::Timing::usb2)
        d.bus_now += vusb::usb2::control_time;
    if (r == LIBUSB_ERROR_TIMEOUT)
        r = wait_out(d, lock, h, timeout);
    return leave(d, lock, h, r);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
    if (transferred != nullptr)
        *transferred = 0;
    Device& d = model(h);
    Lock lock(d.mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    // usbfs refuses an endpoint the device does not have (ENOENT), which libusb reports as IO.
    if (!vusb::bulk_endpoint(d, endpoint))
        return LIBUSB_ERROR_IO;
    const int iface = vusb::interface_of(endpoint);
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        if (d.chan[iface].out_halted)
            return LIBUSB_ERROR_PIPE;
        d.counters.bytes_written += static_cast<std::uint64_t>(length);
        if (transferred != nullptr)
            *transferred = length;
        return 0;
    }
    bool unplug = false;
    vusb::InTransfer t{data, length, 0, 0};
    if (const int e = d.begin_in(iface, unplug, t); e != 0) {
        ++d.counters.bulk_in_errors;
        if (unplug) {
            lock.unlock();
            Bus::get().detach(h->udev->dev);
            return e;
        }
        d.host_enter();
        const int r = e == LIBUSB_ERROR_TIMEOUT ? wait_out(d, lock, h, timeout) : e;
        return leave(d, lock, h, r);
    }
    d.host_enter();
    const int r = d.timing == Device::Timing::usb2 ? bulk_in_usb2(d, iface, t, timeout)
                                                   : bulk_in_instant(d, lock, h, iface, t, timeout);
    if (transferred != nullptr)
        *transferred = t.got;
    if (r != 0)
        ++d.counters.bulk_in_errors;
    return leave(d, lock, h, r);
}

// ---- Strings (two control transfers)

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t desc_index,
                                                   unsigned char* data, int length) {
    if (desc_index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The two GET_DESCRIPTOR requests libusb sends (with its timeout of 1000 ms), as control
    // transfers, so that string faults, timing and unplug apply to them.
    unsigned char tbuf[255];
    int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    LIBUSB_DT_STRING << 8, 0, tbuf, 4, 1000);
    if (r < 0)
        return r;
    if (r != 4 || tbuf[0] < 4 || tbuf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    const auto langid = static_cast<std::uint16_t>(tbuf[2] | (tbuf[3] << 8));
    r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | desc_index),
                                langid, tbuf, sizeof(tbuf), 1000);
    if (r < 0)
        return r;
    if (r < 2 || tbuf[0] > r || tbuf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    if (length <= 0)
        return 0;
    int di = 0;
    for (int si = 2; si + 1 < tbuf[0] && di < length - 1; si += 2) {
        data[di++] = (tbuf[si] & 0x80) || tbuf[si + 1] ? '?' : static_cast<char>(tbuf[si]);
    }
    data[di] = 0;
    return di;
}

// Neither chip has interrupt endpoints: usbfs refuses the URB, libusb reports IO.
int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* h, unsigned char, unsigned char*,
                                          int, int* transferred, unsigned int) {
    if (transferred != nullptr)
        *transferred = 0;
    std::lock_guard lock(model(h).mutex);
    return plugged(h) ? LIBUSB_ERROR_IO : LIBUSB_ERROR_NO_DEVICE;
}

// ---- Asynchronous transfers

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0 || Bus::get().take_alloc_failure())
        return nullptr;
    const std::size_t size =
        vusb::private_size + sizeof(libusb_transfer) +
        static_cast<std::size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto* mem = static_cast<unsigned char*>(std::calloc(1, size));
    if (mem == nullptr)
        return nullptr;
    new (mem) TransferPrivate();
    auto* t = reinterpret_cast<libusb_transfer*>(mem + vusb::private_size);
    t->num_iso_packets = iso_packets;
    ++Bus::get().transfers_allocated;
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
    if (transfer == nullptr)
        return;
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer != nullptr)
        std::free(transfer->buffer);
    TransferPrivate* p = vusb::private_of(transfer);
    p->~TransferPrivate();
    std::free(p);
    --Bus::get().transfers_allocated;
}

void LIBUSB_CALL libusb_transfer_set_stream_id(struct libusb_transfer* transfer,
                                               uint32_t stream_id) {
    vusb::private_of(transfer)->stream_id = stream_id;
}

uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(struct libusb_transfer* transfer) {
    return vusb::private_of(transfer)->stream_id;
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
    libusb_device_handle* h = transfer->dev_handle;
    if (h == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    libusb_context* ctx = h->udev->ctx;
    if (ctx == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    TransferPrivate* p = vusb::private_of(transfer);
    std::unique_lock ctx_lock(ctx->mutex);
    if (p->in_flight)
        return LIBUSB_ERROR_BUSY;
    Device& d = model(h);
    bool unplug = false;
    vusb::InTransfer in{transfer->buffer, transfer->length, 0, 0};
    {
        std::lock_guard lock(d.mutex);
        if (!plugged(h))
            return LIBUSB_ERROR_NO_DEVICE;
        switch (transfer->type) {
            case LIBUSB_TRANSFER_TYPE_CONTROL:
                break;
            case LIBUSB_TRANSFER_TYPE_BULK:
                if (!vusb::bulk_endpoint(d, transfer->endpoint))
                    return LIBUSB_ERROR_IO;
                break;
            case LIBUSB_TRANSFER_TYPE_INTERRUPT:
            case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
                return LIBUSB_ERROR_IO;  // no such endpoints: usbfs refuses the URB
            default:  // bulk streams (not on a high-speed device) or no type at all
                return LIBUSB_ERROR_INVALID_PARAM;
        }
        d.host_enter();
        p->pre_error = 0;
        if (transfer->type == LIBUSB_TRANSFER_TYPE_BULK &&
            (transfer->endpoint & LIBUSB_ENDPOINT_IN)) {
            p->pre_error = d.begin_in(vusb::interface_of(transfer->endpoint), unplug, in);
            if (p->pre_error != 0)
                ++d.counters.bulk_in_errors;
        }
        const auto now = d.now();
        p->queued = now;
        p->has_deadline = transfer->timeout != 0;
        p->deadline = now + std::chrono::milliseconds(transfer->timeout);
        // Submitting never sleeps: the lead is slept off by the next call that waits.
        d.host_leave(false);
    }
    p->in_flight = true;
    p->cancelled = false;
    p->ctx = ctx;
    p->in = in;
    transfer->actual_length = 0;
    ctx->in_flight.push_back(p);
    ctx->drained = false;
    ctx->cv.notify_all();
    ctx_lock.unlock();
    // Unplugging wakes every context, this one included, so it runs without this one's lock.
    if (unplug)
        Bus::get().detach(h->udev->dev);
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer) {
    TransferPrivate* p = vusb::private_of(transfer);
    libusb_context* ctx = p->ctx;
    if (ctx == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard lock(ctx->mutex);
    if (!p->in_flight)
        return LIBUSB_ERROR_NOT_FOUND;
    p->cancelled = true;
    ctx->cv.notify_all();
    return 0;
}

// ---- Event handling

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                                       int* completed) {
    if (tv == nullptr || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    ctx = vusb::resolve(ctx);
    if (ctx == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    const auto span = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    const auto end = Clock::now() + span;
    for (bool first = true;; first = false) {
        std::vector<std::pair<libusb_transfer*, int>> done;
        std::vector<vusb::HotplugEvent> plugs;
        std::vector<vusb::Hotplug> callbacks;
        std::vector<std::shared_ptr<Device>> timed;  // usb2 devices this call entered
        std::unique_lock ctx_lock(ctx->mutex);
        plugs.swap(ctx->hotplug_pending);
        callbacks = ctx->hotplug;
        const auto now = Clock::now();
        auto wake = end;
        auto enter = [&](Device& d, const std::shared_ptr<Device>& sp) {
            if (d.timing == Device::Timing::usb2 &&
                std::find(timed.begin(), timed.end(), sp) == timed.end()) {
                d.host_enter();
                timed.push_back(sp);
            }
        };
        // One pass over the transfers in submission order. `wait_bus` > 0: the first usb2
        // transfer not yet done may take the bus clock that much further (the call's wait).
        auto pass = [&](Clock::duration wait_bus) {
            bool waited = false;
            // IN endpoints whose transfer in service is not done: the ones queued behind it on
            // the same endpoint cannot be either (ftdi_readstream keeps hundreds queued).
            std::vector<std::pair<const Device*, unsigned char>> blocked;
            std::erase_if(ctx->in_flight, [&](TransferPrivate* p) {
                libusb_transfer* t = vusb::public_of(p);
                Device& d = model(t->dev_handle);
                const std::pair<const Device*, unsigned char> key{&d, t->endpoint};
                if (!p->cancelled &&
                    std::find(blocked.begin(), blocked.end(), key) != blocked.end())
                    return false;
                std::lock_guard lock(d.mutex);
                const bool usb2 = d.timing == Device::Timing::usb2;
                if (usb2)
                    enter(d, t->dev_handle->udev->dev);
                const auto dnow = usb2 ? d.bus_now : now;
                int status = -1;
                if (p->cancelled) {
                    status = LIBUSB_TRANSFER_CANCELLED;
                } else if (!plugged(t->dev_handle)) {
                    status = LIBUSB_TRANSFER_NO_DEVICE;
                } else if (p->pre_error == LIBUSB_ERROR_TIMEOUT) {
                    // An unanswered transfer: only its deadline (or a cancel) ends it.
                } else if (p->pre_error != 0) {
                    status = vusb::status_of(p->pre_error);
                } else if ((t->endpoint & LIBUSB_ENDPOINT_IN) != 0 &&
                           t->type == LIBUSB_TRANSFER_TYPE_BULK &&
                           d.chan[vusb::interface_of(t->endpoint)].in_halted) {
                    // Queued behind a transfer that stalled: the halted endpoint moves nothing.
                    status = LIBUSB_TRANSFER_STALL;
                    ++d.counters.bulk_in_errors;
                } else if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
                    auto* setup = libusb_control_transfer_get_setup(t);
                    const int r = d.control(
                        setup->bmRequestType, setup->bRequest, libusb_le16_to_cpu(setup->wValue),
                        libusb_le16_to_cpu(setup->wIndex), libusb_control_transfer_get_data(t),
                        libusb_le16_to_cpu(setup->wLength));
                    if (r == LIBUSB_ERROR_TIMEOUT) {
                        p->pre_error = r;
                    } else {
                        p->in.got = r < 0 ? 0 : r;  // data bytes, the setup packet not counted
                        status = vusb::status_of(r < 0 ? r : 0);
                    }
                } else if ((t->endpoint & LIBUSB_ENDPOINT_IN) == 0) {
                    d.counters.bytes_written += static_cast<std::uint64_t>(t->length);
                    p->in.got = t->length;
                    status = LIBUSB_TRANSFER_COMPLETED;
                } else if (usb2) {
                    const int iface = vusb::interface_of(t->endpoint);
                    auto horizon = dnow;
                    if (!waited && wait_bus > Clock::duration::zero())
                        horizon = dnow + wait_bus;
                    if (p->has_deadline)
                        horizon = std::min(horizon, p->deadline);
                    Clock::time_point at;
                    if (d.serve_in(iface, p->in, p->queued, horizon, at)) {
                        status = vusb::status_of(p->in.error);
                        if (p->in.error != 0)
                            ++d.counters.bulk_in_errors;
                        d.bus_now = std::max(d.bus_now, at + vusb::usb2::turnaround);
                        waited = true;
                    } else {
                        if (horizon > dnow) {
                            d.bus_now = horizon;
                            waited = true;
                        }
                        if (!p->has_deadline || d.bus_now < p->deadline)
                            blocked.push_back(key);
                    }
                } else {
                    const int iface = vusb::interface_of(t->endpoint);
                    Clock::time_point w;
                    if (d.step_in(iface, p->in, now, w)) {
                        status = vusb::status_of(p->in.error);
                        if (p->in.error != 0)
                            ++d.counters.bulk_in_errors;
                    } else {
                        wake = std::min(wake, w);
                        // The endpoint serves its queue in order: a transfer behind one that is
                        // still filling gets nothing yet, or bytes would overtake each other.
                        blocked.push_back(key);
                    }
                }
                if (status < 0 && p->has_deadline) {
                    const auto dl_now = usb2 ? d.bus_now : now;
                    if (dl_now >= p->deadline) {
                        status = LIBUSB_TRANSFER_TIMED_OUT;
                    } else if (!usb2) {
                        wake = std::min(wake, p->deadline);
                    }
                }
                if (status < 0)
                    return false;
                t->actual_length = p->in.got;
                t->status = static_cast<libusb_transfer_status>(status);
                p->in_flight = false;
                done.emplace_back(t, status);
                return true;
            });
            return waited;
        };
        pass(Clock::duration::zero());
        bool bus_waited = false;
        if (done.empty() && plugs.empty() && span > Clock::duration::zero() && first)
            bus_waited = pass(span);
        if (!done.empty() && ctx->in_flight.empty())
            ctx->drained = true;
        ++ctx->completions;
        // Leave the usb2 devices: sleep off the bus clock's lead, on this context's condition
        // so that a cancel or an unplug still wakes the wait.
        Clock::time_point sleep_until{};
        for (const auto& sp : timed) {
            std::lock_guard lock(sp->mutex);
            sleep_until = std::max(sleep_until, sp->host_leave());
        }
        if (sleep_until != Clock::time_point{}) {
            ctx->cv.wait_until(ctx_lock, sleep_until);
            for (const auto& sp : timed) {
                std::lock_guard lock(sp->mutex);
                sp->host_woke(sleep_until);
            }
        }
        if (done.empty() && plugs.empty()) {
            const bool stop = ctx->interrupted > 0 || bus_waited;
            if (ctx->interrupted > 0)
                --ctx->interrupted;
            // Nothing in flight after the last transfer completed: nothing can end this wait.
            const bool nothing = ctx->in_flight.empty() && ctx->drained;
            if (nothing)
                ctx->drained = false;
            if (stop || nothing || (completed != nullptr && *completed) || Clock::now() >= end)
                return 0;
            ctx->cv.wait_until(ctx_lock, wake);
            continue;
        }
        ctx_lock.unlock();
        // Callbacks may resubmit or free their transfer: nothing touches it afterwards. Their
        // time counts as the host's.
        for (const auto& sp : timed) {
            std::lock_guard lock(sp->mutex);
            sp->host_left = Clock::now();
        }
        for (auto& e : plugs) {
            for (const auto& cb : callbacks) {
                libusb_device_descriptor desc{};
                libusb_get_device_descriptor(e.udev, &desc);
                if ((cb.events & e.event) == 0 ||
                    (cb.vendor != LIBUSB_HOTPLUG_MATCH_ANY && cb.vendor != desc.idVendor) ||
                    (cb.product != LIBUSB_HOTPLUG_MATCH_ANY && cb.product != desc.idProduct) ||
                    (cb.dev_class != LIBUSB_HOTPLUG_MATCH_ANY && cb.dev_class != desc.bDeviceClass))
                    continue;
                {
                    // An earlier callback of this batch may have deregistered this one.
                    std::lock_guard lock(ctx->mutex);
                    if (std::none_of(ctx->hotplug.begin(), ctx->hotplug.end(),
                                     [&](const vusb::Hotplug& h) { return h.handle == cb.handle; }))
                        continue;
                }
                if (cb.fn(ctx, e.udev, e.event, cb.user_data) != 0)
                    libusb_hotplug_deregister_callback(ctx, cb.handle);
            }
            libusb_unref_device(e.udev);
        }
        for (auto& [t, status] : done) {
            if (t->callback != nullptr)
                t->callback(t);
        }
        return 0;
    }
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
    return libusb_handle_events_completed(ctx, nullptr);
}

int LIBUSB_CALL libusb_handle_events_locked(libusb_context* ctx, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

// The event lock and the waiters' lock, for programs that run their own event loops. Event
// handling here needs no lock of its own, so these only serialise those programs.
int LIBUSB_CALL libusb_try_lock_events(libusb_context* ctx) {
    ctx = vusb::resolve(ctx);
    if (ctx == nullptr || !ctx->events_lock.try_lock())
        return 1;
    ctx->events_locked = true;
    return 0;
}

void LIBUSB_CALL libusb_lock_events(libusb_context* ctx) {
    ctx = vusb::resolve(ctx);
    if (ctx == nullptr)
        return;
    ctx->events_lock.lock();
    ctx->events_locked = true;
}

void LIBUSB_CALL libusb_unlock_events(libusb_context* ctx) {
    ctx = vusb::resolve(ctx);
    if (ctx == nullptr)
        return;
    ctx->events_locked = false;
    ctx->events_lock.unlock();
    std::lock_guard lock(ctx->mutex);
    ctx->cv.notify_all();
}

int LIBUSB_CALL libusb_event_handling_ok(libusb_context*) {
    return 1;
}

int LIBUSB_CALL libusb_event_handler_active(libusb_context* ctx) {
    ctx = vusb::resolve(ctx);
    return ctx != nullptr && ctx->events_locked ? 1 : 0;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) {
    ctx = vusb::resolve(ctx);
    if (ctx == nullptr)
        return;
    std::lock_guard lock(ctx->mutex);
    ++ctx->interrupted;
    ctx->cv.notify_all();
}

void LIBUSB_CALL libusb_lock_event_waiters(libusb_context* ctx) {
    ctx = vusb::resolve(ctx);
    if (ctx != nullptr)
        ctx->waiters_lock.lock();
}

void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context* ctx) {
    ctx = vusb::resolve(ctx);
    if (ctx != nullptr)
        ctx->waiters_lock.unlock();
}

// 0 when another thread's event handling completed something, 1 on timeout.
int LIBUSB_CALL libusb_wait_for_event(libusb_context* ctx, struct timeval* tv) {
    ctx = vusb::resolve(ctx);
    if (ctx == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::unique_lock lock(ctx->mutex);
    const auto seen = ctx->completions;
    auto changed = [&] { return ctx->completions != seen; };
    if (tv == nullptr) {
        ctx->cv.wait(lock, changed);
        return 0;
    }
    const auto span = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    return ctx->cv.wait_for(lock, span, changed) ? 0 : 1;
}

// No file descriptors: completions are found by the event handling itself, so there is never
// anything to poll and no timeout to hand out.
int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*) {
    return 1;
}

int LIBUSB_CALL libusb_get_next_timeout(libusb_context*, struct timeval*) {
    return 0;
}

const struct libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context*) {
    return static_cast<const libusb_pollfd**>(std::calloc(1, sizeof(libusb_pollfd*)));
}

void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd** pollfds) {
    std::free(static_cast<void*>(pollfds));
}

void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb,
                                             libusb_pollfd_removed_cb, void*) {}

// ---- What a high-speed FTDI bridge does not have

// Bulk streams are SuperSpeed: the kernel refuses them for this device (EINVAL).
int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle* h, uint32_t num_streams, unsigned char*,
                                     int num_endpoints) {
    std::lock_guard lock(model(h).mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    (void)num_streams;
    (void)num_endpoints;
    return LIBUSB_ERROR_INVALID_PARAM;
}

int LIBUSB_CALL libusb_free_streams(libusb_device_handle* h, unsigned char*, int) {
    std::lock_guard lock(model(h).mutex);
    return plugged(h) ? LIBUSB_ERROR_INVALID_PARAM : LIBUSB_ERROR_NO_DEVICE;
}

// Zero-copy device memory is an mmap of the usbfs file; there is none.
unsigned char* LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle*, size_t) {
    return nullptr;
}

int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// RAW_IO is a WinUSB feature.
int LIBUSB_CALL libusb_endpoint_supports_raw_io(libusb_device_handle*, uint8_t) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_endpoint_set_raw_io(libusb_device_handle*, uint8_t, int) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_get_max_raw_io_transfer_size(libusb_device_handle*, uint8_t) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
