// The libusb-1.0 functions libftdi calls (and a few harmless extras), served by the virtual bus.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include <libusb.h>

#include "bus.hpp"
#include "context.hpp"

using vusb::Bus;
using vusb::Clock;
using vusb::Device;
using vusb::TransferPrivate;

namespace {

// Context that calls with a null context fall back to. The first libusb_init(nullptr) sets it and
// libusb_exit(nullptr) clears it, both under default_context_mutex.
libusb_context* default_context = nullptr;
std::mutex default_context_mutex;

// Takes the mutex only when the caller passed null. The result can still be null if no default
// context exists, and callers check for that.
libusb_context* resolve(libusb_context* ctx) {
    if (ctx != nullptr)
        return ctx;
    std::lock_guard lock(default_context_mutex);
    return default_context;
}

// The device model reached through the handle's libusb_device. It is shared by every handle and
// listing of the same device, so reads and writes on it go under its mutex.
Device& model(libusb_device_handle* h) {
    return *h->udev->dev;
}

// Compares the model's state with the generation copied when the libusb_device was listed, so a
// wrapper from before an unplug stays stale after the device returns. Every caller in this file
// holds the model's mutex first.
bool plugged(libusb_device_handle* h) {
    return model(h).plugged(h->udev->generation);
}

// What the interface calls answer before looking at the interface itself: NO_DEVICE once
// unplugged, NOT_FOUND for an interface the chip does not have, else 0.
int interface_error(libusb_device_handle* h, const Device& d, int interface_number) {
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number >= d.channels)
        return LIBUSB_ERROR_NOT_FOUND;
    return 0;
}

// Bulk endpoints per channel: IN 0x81/0x83, OUT 0x02/0x04.
int interface_of(unsigned char endpoint) {
    // Both endpoints of a channel map to the same interface. For example 0x81 and 0x02 give
    // (1-1)/2 = 0 and (2-1)/2 = 0, while 0x83 and 0x04 give 2/2 = 1 and 3/2 = 1.
    return ((endpoint & 0x7F) - 1) / 2;
}

// The private block is rounded up to a multiple of libusb_transfer's alignment so the public
// struct placed after it is aligned. With alignment 8, a 44-byte block gives (44+7)/8*8 = 48, and
// a 40-byte block stays 40.
constexpr std::size_t private_size = (sizeof(TransferPrivate) + alignof(libusb_transfer) - 1) /
                                     alignof(libusb_transfer) * alignof(libusb_transfer);

// Inverse of the layout built by libusb_alloc_transfer, where the private block sits directly
// before the public transfer. It only holds for transfers allocated there.
TransferPrivate* private_of(libusb_transfer* t) {
    return reinterpret_cast<TransferPrivate*>(reinterpret_cast<unsigned char*>(t) - private_size);
}

// Converts a synchronous libusb error code into the status the event loop stores in a finished
// transfer. Codes not listed become the generic transfer error.
libusb_transfer_status status_of(int error) {
    switch (error) {
        case 0:
            return LIBUSB_TRANSFER_COMPLETED;
        case LIBUSB_ERROR_TIMEOUT:
            return LIBUSB_TRANSFER_TIMED_OUT;
        case LIBUSB_ERROR_PIPE:
            return LIBUSB_TRANSFER_STALL;
        case LIBUSB_ERROR_NO_DEVICE:
            return LIBUSB_TRANSFER_NO_DEVICE;
        case LIBUSB_ERROR_OVERFLOW:
            return LIBUSB_TRANSFER_OVERFLOW;
        default:
            return LIBUSB_TRANSFER_ERROR;
    }
}

// The standard GET_DESCRIPTOR(STRING) read of libusb's ASCII helper, run through the device's
// control path so that string faults and unplug apply to it.
int string_ascii(Device& d, std::uint8_t idx, unsigned char* data, int length) {
    // Index 0 names the language table rather than a string, so it is refused.
    if (idx == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char tbuf[255];
    // First reads string descriptor 0 into four bytes: length, type and the first LANGID. The
    // second read uses that LANGID.
    int r = d.control(LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_STRING << 8, 0,
                      tbuf, 4);
    if (r < 0)
        return r;
    // The read must fill all four bytes, claim at least four and carry the string type, or the
    // reply cannot hold a LANGID.
    if (r != 4 || tbuf[0] < 4 || tbuf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    // The LANGID is little-endian in bytes 2 and 3.
    const auto langid = static_cast<std::uint16_t>(tbuf[2] | (tbuf[3] << 8));
    r = d.control(LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                  static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | idx), langid, tbuf,
                  sizeof(tbuf));
    if (r < 0)
        return r;
    // A descriptor whose own length exceeds what was received is rejected, so the loop below never
    // reads past the returned bytes.
    if (r < 2 || tbuf[0] > r || tbuf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    // A zero or negative length writes nothing, not even the terminator.
    if (length <= 0)
        return 0;
    int di = 0;
    // Each UTF-16LE unit from offset 2 becomes one byte, and a unit outside 7-bit ASCII becomes
    // '?'. The loop stops at length-1 to keep room for the terminator. With bLength 8 and length
    // 10, si takes 2, 4 and 6, giving three characters and returning 3. With length 3 it stops
    // after two characters.
    for (int si = 2; si + 1 < tbuf[0] && di < length - 1; si += 2) {
        data[di++] = (tbuf[si] & 0x80) || tbuf[si + 1] ? '?' : static_cast<char>(tbuf[si]);
    }
    data[di] = 0;
    return di;
}

}  // namespace

extern "C" {

// An init failure reported by the bus is returned before any context is made.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    if (const int e = Bus::get().take_init_failure(); e != 0)
        return e;
    // The nothrow form lets an allocation failure become LIBUSB_ERROR_NO_MEM instead of an
    // exception.
    auto* c = new (std::nothrow) libusb_context();
    if (c == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    Bus::get().add_context(c);
    ++Bus::get().contexts_open;
    ++Bus::get().contexts_created;
    // With a null ctx only the first context becomes the default. A later init with null undoes
    // the registration and the open count but still returns 0, and contexts_created keeps its
    // increment.
    if (ctx != nullptr) {
        *ctx = c;
    } else {
        std::lock_guard lock(default_context_mutex);
        if (default_context == nullptr) {
            default_context = c;
        } else {
            Bus::get().remove_context(c);
            --Bus::get().contexts_open;
            delete c;
        }
    }
    return 0;
}

// Options are ignored. This behaves exactly like libusb_init.
int LIBUSB_CALL libusb_init_context(libusb_context** ctx, const struct libusb_init_option[], int) {
    return libusb_init(ctx);
}

// A null argument detaches the default context under its mutex, so a second libusb_exit(nullptr)
// finds nothing and returns.
void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    if (ctx == nullptr) {
        std::lock_guard lock(default_context_mutex);
        ctx = default_context;
        default_context = nullptr;
    }
    if (ctx == nullptr)
        return;
    Bus::get().remove_context(ctx);
    --Bus::get().contexts_open;
    delete ctx;
}

// Each call builds fresh libusb_device wrappers. Generation, bus and address are copied under the
// device mutex so the wrapper keeps the identity it was listed with. calloc leaves one extra null
// slot after the last wrapper, which libusb_free_device_list uses as the terminator. An empty bus
// yields a list holding only that null and returns 0.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    if (list == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    const auto devices = Bus::get().snapshot();
    auto** out =
        static_cast<libusb_device**>(std::calloc(devices.size() + 1, sizeof(libusb_device*)));
    if (out == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    std::size_t n = 0;
    for (const auto& d : devices) {
        auto* u = new libusb_device();
        u->dev = d;
        u->ctx = resolve(ctx);
        {
            std::lock_guard lock(d->mutex);
            u->generation = d->generation;
            u->bus = d->bus;
            u->address = d->address;
        }
        // The counter falls again only when libusb_unref_device drops a wrapper's last reference.
        ++Bus::get().devices_referenced;
        out[n++] = u;
    }
    *list = out;
    return static_cast<ssize_t>(n);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    // A relaxed increment is enough here. The acq_rel decrement in libusb_unref_device orders
    // earlier uses before the delete.
    dev->refs.fetch_add(1, std::memory_order_relaxed);
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (dev == nullptr)
        return;
    // Only the thread that takes the count from 1 to 0 deletes the wrapper.
    if (dev->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        --Bus::get().devices_referenced;
        delete dev;
    }
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr)
        return;
    if (unref_devices) {
        // Stops at the null slot that libusb_get_device_list appends.
        for (libusb_device** p = list; *p != nullptr; ++p)
            libusb_unref_device(*p);
    }
    std::free(static_cast<void*>(list));
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
    // Filled from the live model under its mutex, not from the copy made at listing time.
    std::lock_guard lock(dev->dev->mutex);
    dev->dev->fill_device_descriptor(desc);
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
    // Only configuration index 0 exists.
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // The channel count is read once under the lock, and both the layout and the loop use that
    // value. A concurrent change to the model therefore cannot make them disagree.
    int channels = 0;
    {
        std::lock_guard lock(dev->dev->mutex);
        channels = dev->dev->channels;
    }
    // One block: config, interfaces, interface descriptors, endpoints; freed with one free().
    const std::size_t size =
        sizeof(libusb_config_descriptor) + channels * sizeof(libusb_interface) +
        channels * sizeof(libusb_interface_descriptor) +
        2 * static_cast<std::size_t>(channels) * sizeof(libusb_endpoint_descriptor);
    // The zeroed block leaves every unset field, such as extra descriptors and string indexes, at
    // zero or null.
    auto* mem = static_cast<unsigned char*>(std::calloc(1, size));
    if (mem == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    auto* cfg = reinterpret_cast<libusb_config_descriptor*>(mem);
    // Each array starts right after the previous one. With 2 channels the block is the config,
    // then 2 interfaces, 2 interface descriptors and 4 endpoints. Freeing cfg, the block's start,
    // releases all of it.
    auto* ifs = reinterpret_cast<libusb_interface*>(cfg + 1);
    auto* alts = reinterpret_cast<libusb_interface_descriptor*>(ifs + channels);
    auto* eps = reinterpret_cast<libusb_endpoint_descriptor*>(alts + channels);
    cfg->bLength = LIBUSB_DT_CONFIG_SIZE;
    cfg->bDescriptorType = LIBUSB_DT_CONFIG;
    // Counts the descriptor bytes as sent on the wire. With 2 channels this is 9 + 2*(9 + 2*7) =
    // 55.
    cfg->wTotalLength =
        static_cast<uint16_t>(LIBUSB_DT_CONFIG_SIZE +
                              channels * (LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE));
    cfg->bNumInterfaces = static_cast<uint8_t>(channels);
    cfg->bConfigurationValue = 1;
    cfg->bmAttributes = 0x80;
    cfg->MaxPower = 50;
    cfg->interface = ifs;
    for (int i = 0; i < channels; ++i) {
        ifs[i].altsetting = &alts[i];
        ifs[i].num_altsetting = 1;
        auto& a = alts[i];
        a.bLength = LIBUSB_DT_INTERFACE_SIZE;
        a.bDescriptorType = LIBUSB_DT_INTERFACE;
        a.bInterfaceNumber = static_cast<uint8_t>(i);
        a.bNumEndpoints = 2;
        a.bInterfaceClass = 0xFF;
        a.bInterfaceSubClass = 0xFF;
        a.bInterfaceProtocol = 0xFF;
        a.iInterface = 2;
        a.endpoint = &eps[2 * static_cast<std::size_t>(i)];
        // The IN endpoint is listed first: libftdi takes its max packet size from endpoint[0].
        for (int e = 0; e < 2; ++e) {
            auto& ep = eps[2 * i + e];
            ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
            ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
            // Channel i gets IN 0x81+2i and OUT 0x02+2i. For i = 1 these are 0x83 and 0x04, which
            // interface_of maps back to 1.
            ep.bEndpointAddress = static_cast<uint8_t>(e == 0 ? (0x81 + 2 * i) : (0x02 + 2 * i));
            ep.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
            ep.wMaxPacketSize = vusb::packet_size;
        }
    }
    *config = cfg;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    // A single free suffices because libusb_get_config_descriptor builds everything in one calloc
    // block.
    std::free(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    // These return values copied at listing time, so they do not follow later changes to the
    // model.
    return dev->bus;
}
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    return dev->address;
}
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
    // The port number reports the same value as the address.
    return dev->address;
}
int LIBUSB_CALL libusb_get_device_speed(libusb_device*) {
    return LIBUSB_SPEED_HIGH;
}

// The plug check and the injected failure are checked under one lock. Both failure paths count an
// open failure, and while fail_open is nonzero every open returns that code.
int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    Device& d = *dev->dev;
    {
        std::lock_guard lock(d.mutex);
        if (!d.plugged(dev->generation)) {
            ++d.counters.open_failures;
            return LIBUSB_ERROR_NO_DEVICE;
        }
        if (d.fail_open != 0) {
            ++d.counters.open_failures;
            return d.fail_open;
        }
        ++d.counters.opens;
        ++d.counters.handles_open;
    }
    auto* h = new libusb_device_handle();
    // The handle holds its own reference on the wrapper. libusb_close drops it, so the wrapper
    // outlives a libusb_free_device_list that unrefs it.
    h->udev = libusb_ref_device(dev);
    ++Bus::get().handles_open;
    *dev_handle = h;
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    if (h == nullptr)
        return;
    // Transfers still in flight are dropped: their callbacks are never delivered.
    if (libusb_context* ctx = h->udev->ctx; ctx != nullptr) {
        std::lock_guard lock(ctx->mutex);
        std::erase_if(ctx->in_flight, [h](TransferPrivate* p) {
            auto* pub = reinterpret_cast<libusb_transfer*>(reinterpret_cast<unsigned char*>(p) +
                                                           private_size);
            if (pub->dev_handle != h)
                return false;
            p->in_flight = false;
            return true;
        });
    }
    {
        Device& d = model(h);
        std::lock_guard lock(d.mutex);
        // Claims this handle still holds are released and counted as releases, as if the caller
        // had released them.
        for (auto& ch : d.chan) {
            if (ch.claimed_by == h) {
                ch.claimed_by = nullptr;
                ++d.counters.releases;
            }
        }
        ++d.counters.closes;
        --d.counters.handles_open;
    }
    --Bus::get().handles_open;
    // The wrapper is unreferenced only after model(h) is no longer needed, since it may be deleted
    // here. The handle is deleted last.
    libusb_unref_device(h->udev);
    delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) {
    return h->udev;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
    std::lock_guard lock(model(h).mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int configuration) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    // Accepts 1, or -1, which libusb uses for unconfigured. Nothing changes either way, and a
    // claim held by any handle makes the call BUSY.
    if (configuration != 1 && configuration != -1)
        return LIBUSB_ERROR_NOT_FOUND;
    for (auto& ch : d.chan) {
        if (ch.claimed_by != nullptr)
            return LIBUSB_ERROR_BUSY;
    }
    return 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int interface_number) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    // libftdi ignores the result and samples errno instead, so set it as the kernel would.
    if (!plugged(h)) {
        errno = ENODEV;
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // Unlike the other interface calls, a bad interface number gives INVALID_PARAM here rather
    // than NOT_FOUND.
    if (interface_number < 0 || interface_number >= d.channels) {
        errno = EINVAL;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    auto& ch = d.chan[interface_number];
    // A driver that is already detached gives NOT_FOUND with ENODATA.
    if (!ch.driver_bound) {
        errno = ENODATA;
        return LIBUSB_ERROR_NOT_FOUND;
    }
    ch.driver_bound = false;
    return 0;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int interface_number) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (const int e = interface_error(h, d, interface_number); e != 0)
        return e;
    return d.chan[interface_number].driver_bound ? 1 : 0;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
    // The flag is only stored on the handle. libusb_claim_interface acts on it, which is why this
    // call neither locks nor checks the plug state.
    h->auto_detach = enable != 0;
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int interface_number) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (const int e = interface_error(h, d, interface_number); e != 0)
        return e;
    auto& ch = d.chan[interface_number];
    // Re-claiming an interface this handle already owns succeeds before the injected failure is
    // consulted.
    if (ch.claimed_by == h)
        return 0;
    if (d.fail_claim != 0) {
        ++d.counters.claim_failures;
        return d.fail_claim;
    }
    // Auto-detach unbinds the driver even when the claim then fails because another handle owns
    // the channel.
    if (h->auto_detach)
        ch.driver_bound = false;
    if (ch.claimed_by != nullptr || ch.driver_bound) {
        ++d.counters.claim_failures;
        return LIBUSB_ERROR_BUSY;
    }
    ch.claimed_by = h;
    ++d.counters.claims;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int interface_number) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (const int e = interface_error(h, d, interface_number); e != 0)
        return e;
    auto& ch = d.chan[interface_number];
    // Only the owning handle may release. Releasing an unclaimed channel or another handle's claim
    // gives NOT_FOUND.
    if (ch.claimed_by != h)
        return LIBUSB_ERROR_NOT_FOUND;
    ch.claimed_by = nullptr;
    ++d.counters.releases;
    return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char) {
    std::lock_guard lock(model(h).mutex);
    // Neither call changes any state. They only report an unplug.
    return plugged(h) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
    std::lock_guard lock(model(h).mutex);
    return plugged(h) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char* data, uint16_t wLength, unsigned int) {
    Device& d = model(h);
    // The timeout is ignored because the model answers control requests synchronously under its
    // mutex.
    std::lock_guard lock(d.mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    return d.control(request_type, bRequest, wValue, wIndex, data, wLength);
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t desc_index,
                                                   unsigned char* data, int length) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    // Index 0 is checked before the plug state, so it gives INVALID_PARAM even on an unplugged
    // device.
    if (desc_index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    return string_ascii(d, desc_index, data, length);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
    // Zeroed first so that every early return reports no bytes moved.
    if (transferred != nullptr)
        *transferred = 0;
    Device& d = model(h);
    std::unique_lock lock(d.mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    const int iface = interface_of(endpoint);
    if (iface < 0 || iface >= d.channels)
        return LIBUSB_ERROR_NOT_FOUND;
    // OUT data is only counted, never read, and is always reported as fully written.
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        d.counters.bytes_written += static_cast<std::uint64_t>(length);
        if (transferred != nullptr)
            *transferred = length;
        return 0;
    }
    bool unplug = false;
    // begin_in may fail and also ask for an unplug. The device lock is released before Bus::detach
    // runs, and the error is still returned.
    if (const int e = d.begin_in(unplug); e != 0) {
        ++d.counters.bulk_in_errors;
        if (unplug) {
            lock.unlock();
            Bus::get().detach(h->udev->dev);
        }
        return e;
    }
    vusb::InTransfer t{data, length, 0, 0};
    const auto start = Clock::now();
    // A timeout of 0 waits without limit. For example, timeout 100 makes the deadline start + 100
    // ms.
    const auto deadline =
        timeout == 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(timeout);
    // Each pass checks for an unplug, then lets step_in advance the read. step_in returns true
    // once the transfer is finished and otherwise sets wake to when it next needs a look.
    for (auto now = start;; now = Clock::now()) {
        if (!plugged(h)) {
            if (transferred != nullptr)
                *transferred = t.got;
            ++d.counters.bulk_in_errors;
            return LIBUSB_ERROR_NO_DEVICE;
        }
        Clock::time_point wake;
        if (d.step_in(iface, t, now, wake)) {
            if (transferred != nullptr)
                *transferred = t.got;
            if (t.error != 0)
                ++d.counters.bulk_in_errors;
            return t.error;
        }
        // The deadline is tested after step_in, so data that becomes ready at the deadline still
        // completes. Partial data is reported along with the timeout.
        if (now >= deadline) {
            if (transferred != nullptr)
                *transferred = t.got;
            ++d.counters.bulk_in_errors;
            return LIBUSB_ERROR_TIMEOUT;
        }
        // Sleeps until the earlier of step_in's wake and the deadline. Notifications on the
        // model's condition variable can end the wait sooner.
        d.cv.wait_until(lock, std::min(wake, deadline));
    }
}

// Layout of one calloc block: the private block padded to private_size, then the zeroed public
// transfer, then the iso descriptors. For example, 0 iso packets need private_size +
// sizeof(libusb_transfer).
struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0)
        return nullptr;
    const std::size_t size =
        private_size + sizeof(libusb_transfer) +
        static_cast<std::size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto* mem = static_cast<unsigned char*>(std::calloc(1, size));
    if (mem == nullptr)
        return nullptr;
    // The private part is constructed in place, so libusb_free_transfer must run its destructor
    // explicitly.
    new (mem) TransferPrivate();
    auto* t = reinterpret_cast<libusb_transfer*>(mem + private_size);
    t->num_iso_packets = iso_packets;
    ++Bus::get().transfers_allocated;
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
    if (transfer == nullptr)
        return;
    // With LIBUSB_TRANSFER_FREE_BUFFER the caller's buffer is released with free, so it must come
    // from malloc-family allocation.
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer != nullptr)
        std::free(transfer->buffer);
    TransferPrivate* p = private_of(transfer);
    p->~TransferPrivate();
    // p is the start of the calloc block, so this releases the public part and the iso descriptors
    // too.
    std::free(p);
    --Bus::get().transfers_allocated;
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
    libusb_device_handle* h = transfer->dev_handle;
    if (h == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The context comes from the wrapper the handle was opened from, as recorded by
    // libusb_get_device_list.
    libusb_context* ctx = h->udev->ctx;
    if (ctx == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK &&
        transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL) {
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    TransferPrivate* p = private_of(transfer);
    // The context lock is taken before the device lock, the same order
    // libusb_handle_events_timeout_completed uses. Taking them the other way round could deadlock
    // against it.
    std::unique_lock ctx_lock(ctx->mutex);
    if (p->in_flight)
        return LIBUSB_ERROR_BUSY;
    Device& d = model(h);
    bool unplug = false;
    {
        std::lock_guard lock(d.mutex);
        if (!plugged(h))
            return LIBUSB_ERROR_NO_DEVICE;
        // Reset for reuse. A bulk IN error from begin_in does not fail the submission. It is kept
        // and reported as the transfer's status at the next event handling.
        p->pre_error = 0;
        if (transfer->type == LIBUSB_TRANSFER_TYPE_BULK &&
            (transfer->endpoint & LIBUSB_ENDPOINT_IN)) {
            p->pre_error = d.begin_in(unplug);
            if (p->pre_error != 0)
                ++d.counters.bulk_in_errors;
        }
    }
    p->in_flight = true;
    p->cancelled = false;
    p->ctx = ctx;
    p->in = vusb::InTransfer{transfer->buffer, transfer->length, 0, 0};
    p->has_deadline = transfer->timeout != 0;
    // Computed even for timeout 0, but has_deadline then keeps the event loop from using it.
    p->deadline = Clock::now() + std::chrono::milliseconds(transfer->timeout);
    transfer->actual_length = 0;
    ctx->in_flight.push_back(p);
    // Wakes any event loop sleeping on this context so it evaluates the new transfer.
    ctx->cv.notify_all();
    ctx_lock.unlock();
    // Unplugging wakes every context, this one included, so it runs without this one's lock.
    if (unplug)
        Bus::get().detach(h->udev->dev);
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer) {
    TransferPrivate* p = private_of(transfer);
    // A transfer that was never submitted through this file has no recorded context and gives
    // NOT_FOUND.
    libusb_context* ctx = p->ctx;
    if (ctx == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard lock(ctx->mutex);
    if (!p->in_flight)
        return LIBUSB_ERROR_NOT_FOUND;
    // Cancelling only sets a flag. The next event-handling pass completes the transfer as
    // CANCELLED and runs its callback.
    p->cancelled = true;
    ctx->cv.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                                       int* completed) {
    // A null or negative timeval, or one with tv_usec of a full second or more, is rejected before
    // anything waits.
    if (tv == nullptr || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    ctx = resolve(ctx);
    if (ctx == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // tv {0, 0} makes end equal to now, so one pass runs and returns 0 if nothing completes.
    const auto end =
        Clock::now() + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    for (;;) {
        std::vector<std::pair<libusb_transfer*, int>> done;
        std::unique_lock ctx_lock(ctx->mutex);
        const auto now = Clock::now();
        auto wake = end;
        // Each pending transfer is checked in order of precedence: cancellation, then the stored
        // submit error, then the device. A status of -1 means still pending. Finished transfers
        // are removed from in_flight and collected for their callbacks.
        std::erase_if(ctx->in_flight, [&](TransferPrivate* p) {
            auto* t = reinterpret_cast<libusb_transfer*>(reinterpret_cast<unsigned char*>(p) +
                                                         private_size);
            int status = -1;
            if (p->cancelled) {
                status = LIBUSB_TRANSFER_CANCELLED;
            } else if (p->pre_error != 0) {
                status = status_of(p->pre_error);
            } else {
                Device& d = model(t->dev_handle);
                std::lock_guard lock(d.mutex);
                if (!plugged(t->dev_handle)) {
                    status = LIBUSB_TRANSFER_NO_DEVICE;
                } else if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
                    auto* setup = libusb_control_transfer_get_setup(t);
                    // The setup packet is little-endian, so its fields are converted before
                    // reaching the model. A non-negative result is the byte count.
                    const int r = d.control(
                        setup->bmRequestType, setup->bRequest, libusb_le16_to_cpu(setup->wValue),
                        libusb_le16_to_cpu(setup->wIndex), libusb_control_transfer_get_data(t),
                        libusb_le16_to_cpu(setup->wLength));
                    p->in.got = r < 0 ? 0 : r;
                    status = status_of(r < 0 ? r : 0);
                } else if ((t->endpoint & LIBUSB_ENDPOINT_IN) == 0) {
                    d.counters.bytes_written += static_cast<std::uint64_t>(t->length);
                    p->in.got = t->length;
                    status = LIBUSB_TRANSFER_COMPLETED;
                } else {
                    const int iface = interface_of(t->endpoint);
                    Clock::time_point w;
                    // A bulk endpoint beyond the device's channels ends the transfer with the
                    // generic error.
                    if (iface >= d.channels) {
                        status = LIBUSB_TRANSFER_ERROR;
                    } else if (d.step_in(iface, p->in, now, w)) {
                        status = status_of(p->in.error);
                        if (p->in.error != 0)
                            ++d.counters.bulk_in_errors;
                    } else {
                        wake = std::min(wake, w);
                    }
                }
            }
            // Deadlines apply only to transfers still pending after this pass. A transfer that
            // finishes as its deadline passes completes rather than timing out.
            if (status < 0 && p->has_deadline) {
                if (now >= p->deadline) {
                    status = LIBUSB_TRANSFER_TIMED_OUT;
                } else {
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
        // With nothing finished, the call returns if the caller's completed flag is set or the
        // time is up. Otherwise it sleeps until the earliest of end, a step_in wake or a transfer
        // deadline; submit and cancel notify to cut the sleep short.
        if (done.empty()) {
            if ((completed != nullptr && *completed) || now >= end)
                return 0;
            ctx->cv.wait_until(ctx_lock, wake);
            continue;
        }
        // Callbacks run without the context lock, so they can submit or cancel through this
        // context. The call returns after the first batch that finished.
        ctx_lock.unlock();
        // Callbacks may resubmit or free their transfer: nothing touches it afterwards.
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
    // Without an explicit timeout, a call with no completions returns 0 after about 60 seconds.
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
    return libusb_handle_events_completed(ctx, nullptr);
}

// Maps each libusb error code to its constant's name. Codes not listed map to one fixed marker
// string.
const char* LIBUSB_CALL libusb_error_name(int error_code) {
    switch (error_code) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER:
            return "LIBUSB_ERROR_OTHER";
        default:
            return "**UNKNOWN**";
    }
}

const char* LIBUSB_CALL libusb_strerror(int errcode) {
    // The names double as the error text, with no separate descriptions.
    return libusb_error_name(errcode);
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
    // A fixed version struct with static lifetime, so the pointer stays valid for callers.
    static const libusb_version version{1, 0, 30, 0, "-vusb", "virtual USB bus"};
    return &version;
}

// Options, debug levels and log callbacks are accepted and ignored, and no capability is reported.
int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) {
    return 0;
}
void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
int LIBUSB_CALL libusb_has_capability(uint32_t) {
    return 0;
}

}  // extern "C"
