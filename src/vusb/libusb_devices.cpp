// The libusb-1.0 stand-in, devices and handles: listings, descriptors, topology, open and close,
// configuration, interfaces, kernel drivers, strings, hotplug registration.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "libusb_common.hpp"

using vusb::Bus;
using vusb::Device;
using vusb::model;
using vusb::plugged;
using vusb::TransferPrivate;

namespace {

// A device with no model behind it is treated as a root hub everywhere in this file. Descriptors,
// strings, open and the port path all branch on this test before they touch `dev`.
bool is_hub(const libusb_device* u) {
    return u->dev == nullptr;
}

// For a chip, the bytes are built while its mutex is held. They come back by value, so the lock is
// already released when the caller parses them.
std::vector<std::uint8_t> raw_device(libusb_device* u) {
    if (is_hub(u))
        return vusb::hub_device_descriptor();
    std::lock_guard lock(u->dev->mutex);
    return vusb::device_descriptor(*u->dev);
}

// The same split as raw_device: hubs get a fixed configuration, and a chip's configuration is
// built under its mutex and returned as a copy.
std::vector<std::uint8_t> raw_config(libusb_device* u) {
    if (is_hub(u))
        return vusb::hub_config_descriptor();
    std::lock_guard lock(u->dev->mutex);
    return vusb::config_descriptor(*u->dev);
}

// What the interface calls answer before looking at the interface itself: NO_DEVICE once
// unplugged, NOT_FOUND for an interface the chip does not have, else 0.
int interface_error(libusb_device_handle* h, const Device& d, int interface_number) {
    // The plug check comes first, so an unplugged device answers NO_DEVICE even for an interface
    // number that would also be out of range.
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number >= d.channels)
        return LIBUSB_ERROR_NOT_FOUND;
    return 0;
}

// The endpoint descriptor `endpoint` of the active configuration, alternate setting `alt` of
// `iface` (-1: any interface); null if absent.
const libusb_endpoint_descriptor* find_endpoint(const libusb_config_descriptor* cfg, int iface,
                                                int alt, unsigned char endpoint) {
    // This walks every interface and alternate setting in order and returns the first endpoint
    // with a matching address. With iface and alt both -1, the first such endpoint anywhere in the
    // configuration wins.
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        for (int a = 0; a < cfg->interface[i].num_altsetting; ++a) {
            const auto& s = cfg->interface[i].altsetting[a];
            if ((iface >= 0 && s.bInterfaceNumber != iface) ||
                (alt >= 0 && s.bAlternateSetting != alt))
                continue;
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                if (s.endpoint[e].bEndpointAddress == endpoint)
                    return &s.endpoint[e];
            }
        }
    }
    return nullptr;
}

// The configuration is parsed afresh on each call and freed before returning. A parse error is
// passed back as is, and an address with no endpoint gives NOT_FOUND.
int max_packet(libusb_device* dev, int iface, int alt, unsigned char endpoint, bool iso) {
    libusb_config_descriptor* cfg = nullptr;
    if (const int r = vusb::parse_config(raw_config(dev), &cfg); r != 0)
        return r;
    int r = LIBUSB_ERROR_NOT_FOUND;
    if (const auto* ep = find_endpoint(cfg, iface, alt, endpoint); ep != nullptr) {
        // Bits 0-10 are the packet size and bits 11-12 the extra transactions per microframe. For
        // example, wMaxPacketSize 0x1400 gives size 1024 and multiplier bits 2, so an iso query on
        // a periodic endpoint answers 1024 * 3 = 3072. A bulk endpoint, or a non-iso query,
        // answers 1024.
        const int size = ep->wMaxPacketSize & 0x07FF;
        const int type = ep->bmAttributes & 0x03;
        const bool periodic =
            type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || type == LIBUSB_TRANSFER_TYPE_INTERRUPT;
        // For periodic endpoints the high-bandwidth multiplier counts too.
        r = iso && periodic ? size * (1 + ((ep->wMaxPacketSize >> 11) & 3)) : size;
    }
    libusb_free_config_descriptor(cfg);
    return r;
}

// The capability parsers read a descriptor the caller got from a BOS; with no BOS there is none
// of ours to parse, so they check the type as libusb does and parse what they are given.

template <class T>
int parse_cap(const libusb_bos_dev_capability_descriptor* cap, int type, std::size_t min_size,
              T** out) {
    // This rejects a null input or output, a capability of another type, and a descriptor shorter
    // than the fixed part of T.
    if (cap == nullptr || out == nullptr || cap->bDevCapabilityType != type ||
        cap->bLength < min_size)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The allocation is at least sizeof(T), so every fixed field exists and is zeroed even when
    // bLength is smaller. It also takes the full bLength, so trailing platform data fits when it
    // is longer. The caller frees the result with std::free.
    auto* t = static_cast<T*>(std::calloc(1, std::max(sizeof(T), std::size_t{cap->bLength})));
    if (t == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    // These structs lay their fields out as the wire does (multi-byte fields little-endian on the
    // wire and on x86); a trailing variable part (platform data) follows the fixed one.
    std::memcpy(t, cap, cap->bLength);
    *out = t;
    return 0;
}

}  // namespace

extern "C" {

// ---- Listings and references

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    // The null list check comes before anything else. A null ctx resolves to the default context,
    // which may itself still be null.
    if (list == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    ctx = vusb::resolve(ctx);
    // The devices are listed once from a snapshot, so a device plugged in during this call is not
    // in the list.
    const auto devices = Bus::get().snapshot();
    // A root hub per bus in use, listed after the bridges; each bridge's parent is its bus's hub.
    std::set<std::uint8_t> buses;
    for (const auto& d : devices) {
        std::lock_guard lock(d->mutex);
        buses.insert(d->bus);
    }
    // The extra slot stays null from calloc and ends the list; libusb_free_device_list walks up to
    // it.
    auto** out = static_cast<libusb_device**>(
        std::calloc(devices.size() + buses.size() + 1, sizeof(libusb_device*)));
    // The hubs and device entries are made only after this check, so the early return leaves
    // nothing to release.
    if (out == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    std::vector<libusb_device*> hubs;
    hubs.reserve(buses.size());
    for (const auto bus : buses)
        hubs.push_back(Bus::get().new_hub(bus, ctx));
    std::size_t n = 0;
    for (const auto& d : devices) {
        libusb_device* parent = nullptr;
        {
            std::lock_guard lock(d->mutex);
            // hubs was filled in set order, so a bus's position in the set is its hub's index.
            // With buses {1, 3}, a device on bus 3 gives distance 1 and gets hubs[1] as parent.
            parent =
                hubs[static_cast<std::size_t>(std::distance(buses.begin(), buses.find(d->bus)))];
        }
        out[n++] = Bus::get().new_udev(d, ctx, parent);
    }
    for (auto* hub : hubs)
        out[n++] = hub;
    *list = out;
    // The count covers bridges plus hubs and leaves out the null terminator.
    return static_cast<ssize_t>(n);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    // There is no null check, so the caller must pass a device it already holds a reference to.
    // Only the count changes, so relaxed ordering is used.
    dev->refs.fetch_add(1, std::memory_order_relaxed);
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (dev == nullptr)
        return;
    // fetch_sub returns the previous count, so 1 means this call dropped the last reference. The
    // parent pointer is read before the delete, and its reference is then released too. Freeing
    // the last reference to a bridge can therefore also free its hub, and a null parent ends the
    // recursion at the null check.
    if (dev->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        libusb_device* parent = dev->parent;
        --Bus::get().devices_referenced;
        delete dev;
        libusb_unref_device(parent);
    }
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr)
        return;
    if (unref_devices) {
        // This walks up to the null entry that ends every list built by libusb_get_device_list.
        for (libusb_device** p = list; *p != nullptr; ++p)
            libusb_unref_device(*p);
    }
    std::free(static_cast<void*>(list));
}

// ---- Descriptors read without opening

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
    // The result of parse_device is not checked; this call reports 0 for every device, hubs
    // included.
    vusb::parse_device(raw_device(dev), desc);
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
    // Each device has exactly one configuration, at index 0.
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return vusb::parse_config(raw_config(dev), config);
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                    struct libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(dev, 0, config);
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev,
                                                      uint8_t bConfigurationValue,
                                                      struct libusb_config_descriptor** config) {
    // The single configuration has bConfigurationValue 1; any other value is not found.
    if (bConfigurationValue != 1)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    std::free(config);
}

// Neither chip has interface association descriptors: an empty array.
int LIBUSB_CALL libusb_get_interface_association_descriptors(
    libusb_device*, uint8_t config_index,
    struct libusb_interface_association_descriptor_array** iad_array) {
    if (iad_array == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // The zeroed struct means a null descriptor pointer and a length of 0, so callers iterate over
    // nothing.
    auto* a = static_cast<libusb_interface_association_descriptor_array*>(
        std::calloc(1, sizeof(libusb_interface_association_descriptor_array)));
    if (a == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    *iad_array = a;
    return 0;
}

int LIBUSB_CALL libusb_get_active_interface_association_descriptors(
    libusb_device* dev, struct libusb_interface_association_descriptor_array** iad_array) {
    return libusb_get_interface_association_descriptors(dev, 0, iad_array);
}

void LIBUSB_CALL libusb_free_interface_association_descriptors(
    struct libusb_interface_association_descriptor_array* iad_array) {
    std::free(iad_array);
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
    // Searches any interface and any alternate setting, and leaves out the high-bandwidth
    // multiplier.
    return max_packet(dev, -1, -1, endpoint, false);
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char endpoint) {
    // The same search, but periodic endpoints count their extra transactions per microframe.
    return max_packet(dev, -1, -1, endpoint, true);
}

int LIBUSB_CALL libusb_get_max_alt_packet_size(libusb_device* dev, int interface_number,
                                               int alternate_setting, unsigned char endpoint) {
    // Limited to one interface and alternate setting. The multiplier applies as for iso sizes, and
    // a mismatch on either gives NOT_FOUND.
    return max_packet(dev, interface_number, alternate_setting, endpoint, true);
}

// The strings as the kernel caches them (UTF-8); a string the device lacks is not found.
int LIBUSB_CALL libusb_get_device_string(libusb_device* dev,
                                         enum libusb_device_string_type string_type, char* data,
                                         int length) {
    // A null buffer is allowed only for the size query with length 0. A negative length or a type
    // outside the enum is a parameter error.
    if (string_type < LIBUSB_DEVICE_STRING_MANUFACTURER ||
        string_type >= LIBUSB_DEVICE_STRING_COUNT || (data == nullptr && length != 0) || length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (is_hub(dev))
        return LIBUSB_ERROR_NOT_FOUND;
    std::string text;
    {
        std::lock_guard lock(dev->dev->mutex);
        // String slots are indexed one above the enum value of the requested string type.
        const int slot = static_cast<int>(string_type) + 1;
        // Presence is tracked apart from the contents. A present but empty string yields length 0,
        // while an absent one yields NOT_FOUND.
        if (!dev->dev->string_present[slot])
            return LIBUSB_ERROR_NOT_FOUND;
        const auto& units = dev->dev->strings[slot];
        // The stored UTF-16 units are turned into UTF-8. The pair D83D DE00 combines into 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600, written as the four bytes F0 9F 98 80. A surrogate
        // without its partner becomes U+FFFD, three bytes EF BF BD.
        for (std::size_t i = 0; i < units.size(); ++i) {
            std::uint32_t cp = units[i];
            if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
            } else if (cp >= 0xD800 && cp < 0xE000) {
                cp = 0xFFFD;
            }
            if (cp < 0x80) {
                text += static_cast<char>(cp);
            } else if (cp < 0x800) {
                text += static_cast<char>(0xC0 | (cp >> 6));
                text += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                text += static_cast<char>(0xE0 | (cp >> 12));
                text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                text += static_cast<char>(0xF0 | (cp >> 18));
                text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
    }
    // Length 0 is a size query: it returns the full UTF-8 byte count and writes nothing.
    if (length == 0)
        return static_cast<int>(text.size());
    // The copy keeps one byte for the terminator and may cut a multi-byte sequence. A 10-byte
    // string with length 4 copies 3 bytes, sets data[3] to '\0' and returns 3, not 10.
    const auto n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(length) - 1);
    std::memcpy(data, text.data(), n);
    data[n] = '\0';
    return static_cast<int>(n);
}

// ---- Topology

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    return dev->bus;
}
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    return dev->address;
}
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
    return dev->port;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers,
                                        int port_numbers_len) {
    // The length is checked before the hub test, so a zero length is an error even for a hub. A
    // bridge hangs directly off its bus's hub, so its path is the single port stored on it.
    if (port_numbers_len <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (is_hub(dev))
        return 0;  // a root hub has no port path
    port_numbers[0] = dev->port;
    return 1;
}

int LIBUSB_CALL libusb_get_port_path(libusb_context*, libusb_device* dev, uint8_t* path,
                                     uint8_t path_length) {
    // path_length widens to int, so a path_length of 0 is also refused as INVALID_PARAM.
    return libusb_get_port_numbers(dev, path, path_length);
}

libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device* dev) {
    // No reference is taken on the parent, so the pointer is good only while `dev` keeps its own
    // reference to it.
    return dev->parent;
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device*) {
    // Every device on this bus, hubs included, reports high speed.
    return LIBUSB_SPEED_HIGH;
}

unsigned long LIBUSB_CALL libusb_get_session_data(libusb_device* dev) {
    return dev->session;
}

// ---- Open and close

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    // The hub test must come before `*dev->dev`, because a hub has no model.
    if (is_hub(dev))
        return LIBUSB_ERROR_ACCESS;  // the root hub belongs to the kernel's hub driver
    Device& d = *dev->dev;
    {
        std::lock_guard lock(d.mutex);
        // The check and the counters share one locked section. Both an unplugged device and an
        // injected fail_open count as open failures, and fail_open is returned as the error code
        // itself.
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
    // The handle holds its own reference to `dev`, dropped in libusb_close. The device therefore
    // outlives a list freed with unref right after opening, as libusb_open_device_with_vid_pid
    // does.
    auto* h = new libusb_device_handle();
    h->udev = libusb_ref_device(dev);
    ++Bus::get().handles_open;
    *dev_handle = h;
    return 0;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx,
                                                                  uint16_t vendor_id,
                                                                  uint16_t product_id) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0)
        return nullptr;
    libusb_device_handle* h = nullptr;
    // The first device in list order that matches is tried and the search stops there, even if
    // opening it fails. The handle's own reference keeps the device alive after the list is freed
    // with unref.
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(list[i], &desc);
        if (desc.idVendor == vendor_id && desc.idProduct == product_id) {
            if (libusb_open(list[i], &h) != 0)
                h = nullptr;
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return h;
}

int LIBUSB_CALL libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;  // there is no usbfs file descriptor to wrap
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    // A null handle is a no-op.
    if (h == nullptr)
        return;
    // Transfers still in flight are dropped: their callbacks are never delivered.
    if (libusb_context* ctx = h->udev->ctx; ctx != nullptr) {
        std::lock_guard lock(ctx->mutex);
        std::erase_if(ctx->in_flight, [h](TransferPrivate* p) {
            if (vusb::public_of(p)->dev_handle != h)
                return false;
            p->in_flight = false;
            return true;
        });
    }
    {
        Device& d = model(h);
        std::lock_guard lock(d.mutex);
        // Every interface this handle still claims is released. Bit i of detached_by_claim marks a
        // driver the claim detached; that driver is rebound, as in libusb_release_interface.
        for (std::size_t i = 0; i < d.chan.size(); ++i) {
            auto& ch = d.chan[i];
            if (ch.claimed_by == h) {
                ch.claimed_by = nullptr;
                ++d.counters.releases;
                if (h->detached_by_claim & (1u << i))
                    ch.driver_bound = true;
            }
        }
        ++d.counters.closes;
        --d.counters.handles_open;
    }
    --Bus::get().handles_open;
    // This drops the reference taken in libusb_open. If it was the last, the device is freed, and
    // through it one reference to its hub.
    libusb_unref_device(h->udev);
    delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) {
    return h->udev;
}

// ---- Configuration and interfaces

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
    std::lock_guard lock(model(h).mutex);
    // A plugged device always reports configuration 1.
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
    // Only 1, or -1 for unconfigured, is accepted, and neither changes any state. The call is
    // refused with BUSY while any handle claims any interface.
    if (configuration != 1 && configuration != -1)
        return LIBUSB_ERROR_NOT_FOUND;
    for (auto& ch : d.chan) {
        if (ch.claimed_by != nullptr)
            return LIBUSB_ERROR_BUSY;
    }
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int interface_number) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (const int e = interface_error(h, d, interface_number); e != 0)
        return e;
    auto& ch = d.chan[interface_number];
    // A repeat claim by the same handle succeeds before the injected failure is checked, and it is
    // not counted again.
    if (ch.claimed_by == h)
        return 0;
    // An injected claim failure takes precedence over a real conflict and is returned as the error
    // code itself.
    if (d.fail_claim != 0) {
        ++d.counters.claim_failures;
        return d.fail_claim;
    }
    if (ch.claimed_by != nullptr) {
        ++d.counters.claim_failures;
        return LIBUSB_ERROR_BUSY;
    }
    // Auto-detach records the interface's bit, so release or close can rebind the driver later;
    // interface 1 sets bit 0x2. An interface with no driver bound is not marked.
    if (h->auto_detach && ch.driver_bound) {
        ch.driver_bound = false;
        h->detached_by_claim |= 1u << interface_number;
    }
    // Without auto-detach, a bound serial driver blocks the claim just as another handle's claim
    // would.
    if (ch.driver_bound) {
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
    // An interface this handle does not hold, whether free or claimed by another handle, is not
    // found.
    if (ch.claimed_by != h)
        return LIBUSB_ERROR_NOT_FOUND;
    ch.claimed_by = nullptr;
    ++d.counters.releases;
    // With auto-detach, the driver the claim took away gets the interface back.
    if (h->detached_by_claim & (1u << interface_number)) {
        h->detached_by_claim &= ~(1u << interface_number);
        ch.driver_bound = true;
    }
    return 0;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int interface_number,
                                                 int alternate_setting) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (const int e = interface_error(h, d, interface_number); e != 0)
        return e;
    if (d.chan[interface_number].claimed_by != h)
        return LIBUSB_ERROR_NOT_FOUND;
    // Alternate setting 0 is the only one; any other value is refused before the model sees a
    // request.
    if (alternate_setting != 0)
        return LIBUSB_ERROR_NOT_FOUND;  // usbfs answers EINVAL for a setting that is not there
    // A standard SET_INTERFACE goes to the model with wValue 0 and wIndex as the interface. A
    // non-negative reply is reported as 0, and a negative code passes through.
    const int r = d.control(LIBUSB_RECIPIENT_INTERFACE, LIBUSB_REQUEST_SET_INTERFACE, 0,
                            static_cast<std::uint16_t>(interface_number), nullptr, 0);
    return r < 0 ? r : 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    // Only the chip's bulk endpoints qualify: the direction must match the parity and the channel
    // must exist. 0x81 and 0x02 map to interface 0, while 0x82 and endpoint 0 are not found.
    if (!vusb::bulk_endpoint(d, endpoint))
        return LIBUSB_ERROR_NOT_FOUND;
    // Feature selector 0 is ENDPOINT_HALT, and wIndex names the endpoint whose halt is cleared.
    const int r =
        d.control(LIBUSB_RECIPIENT_ENDPOINT, LIBUSB_REQUEST_CLEAR_FEATURE, 0, endpoint, nullptr, 0);
    return r < 0 ? r : 0;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    // A port reset: the chip comes back as from power-up, the claims stay.
    for (auto& ch : d.chan)
        ch.in_halted = ch.out_halted = false;
    return 0;
}

// ---- Kernel drivers (the serial driver bound to each interface at plug)

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int interface_number) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (const int e = interface_error(h, d, interface_number); e != 0)
        return e;
    // 1 means a driver is bound and 0 means none; errors come back as negative codes from
    // interface_error.
    return d.chan[interface_number].driver_bound ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int interface_number) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    // libftdi ignores the result and samples errno instead, so set it as the kernel would.
    if (!plugged(h)) {
        errno = ENODEV;
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // Unlike the claim calls, an out-of-range interface here is INVALID_PARAM rather than
    // NOT_FOUND.
    if (interface_number < 0 || interface_number >= d.channels) {
        errno = EINVAL;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    auto& ch = d.chan[interface_number];
    if (!ch.driver_bound) {
        errno = ENODATA;
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // A manual detach does not set detached_by_claim, so a later release or close does not rebind
    // the driver.
    ch.driver_bound = false;
    return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int interface_number) {
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number >= d.channels)
        return LIBUSB_ERROR_INVALID_PARAM;
    auto& ch = d.chan[interface_number];
    // A claim by any handle blocks the attach. An interface that already has its driver bound
    // still succeeds.
    if (ch.claimed_by != nullptr)
        return LIBUSB_ERROR_BUSY;  // usbfs refuses while a program holds the interface
    ch.driver_bound = true;
    return 0;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
    // There is no plug check. The flag only affects later claims; interfaces already claimed keep
    // their state.
    h->auto_detach = enable != 0;
    return 0;
}

// ---- BOS and SuperSpeed descriptors: a USB 2.0 (bcdUSB 0x0200) chip has none

int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle* h,
                                          struct libusb_bos_descriptor** bos) {
    // libusb asks the device; the chip stalls GET_DESCRIPTOR(BOS).
    Device& d = model(h);
    std::lock_guard lock(d.mutex);
    if (!plugged(h))
        return LIBUSB_ERROR_NO_DEVICE;
    // The buffer is the size of the BOS header, the length asked for in the request.
    std::uint8_t raw[LIBUSB_DT_BOS_SIZE];
    const int r = d.control(LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_BOS << 8,
                            0, raw, sizeof raw);
    if (bos != nullptr)
        *bos = nullptr;
    // A non-negative reply is still reported as LIBUSB_ERROR_IO, so no BOS is ever returned; a
    // negative code from the model passes through.
    return r < 0 ? r : LIBUSB_ERROR_IO;
}

void LIBUSB_CALL libusb_free_bos_descriptor(struct libusb_bos_descriptor* bos) {
    std::free(bos);
}

int LIBUSB_CALL libusb_get_usb_2_0_extension_descriptor(
    libusb_context*, struct libusb_bos_dev_capability_descriptor* dev_cap,
    struct libusb_usb_2_0_extension_descriptor** usb_2_0_extension) {
    // The same checks as parse_cap, with the USB 2.0 extension's fixed size as the minimum.
    if (dev_cap == nullptr || usb_2_0_extension == nullptr ||
        dev_cap->bDevCapabilityType != LIBUSB_BT_USB_2_0_EXTENSION ||
        dev_cap->bLength < LIBUSB_BT_USB_2_0_EXTENSION_SIZE)
        return LIBUSB_ERROR_INVALID_PARAM;
    auto* t = static_cast<libusb_usb_2_0_extension_descriptor*>(
        std::calloc(1, sizeof(libusb_usb_2_0_extension_descriptor)));
    if (t == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    // The fields are copied one by one instead of with memcpy. bmAttributes is built from the four
    // little-endian bytes p[3] to p[6], so 02 00 00 00 gives 2.
    const auto* p = reinterpret_cast<const std::uint8_t*>(dev_cap);
    t->bLength = p[0];
    t->bDescriptorType = p[1];
    t->bDevCapabilityType = p[2];
    t->bmAttributes = static_cast<uint32_t>(p[3] | (p[4] << 8) | (p[5] << 16) |
                                            (static_cast<uint32_t>(p[6]) << 24));
    *usb_2_0_extension = t;
    return 0;
}

void LIBUSB_CALL
libusb_free_usb_2_0_extension_descriptor(struct libusb_usb_2_0_extension_descriptor* d) {
    std::free(d);
}

int LIBUSB_CALL libusb_get_ss_usb_device_capability_descriptor(
    libusb_context*, struct libusb_bos_dev_capability_descriptor* dev_cap,
    struct libusb_ss_usb_device_capability_descriptor** ss_usb_device_cap) {
    // Copied whole by parse_cap; it must carry the SuperSpeed device capability type and be at
    // least its fixed size.
    return parse_cap(dev_cap, LIBUSB_BT_SS_USB_DEVICE_CAPABILITY,
                     LIBUSB_BT_SS_USB_DEVICE_CAPABILITY_SIZE, ss_usb_device_cap);
}

void LIBUSB_CALL libusb_free_ss_usb_device_capability_descriptor(
    struct libusb_ss_usb_device_capability_descriptor* d) {
    std::free(d);
}

int LIBUSB_CALL libusb_get_ssplus_usb_device_capability_descriptor(
    libusb_context*, struct libusb_bos_dev_capability_descriptor* dev_cap,
    struct libusb_ssplus_usb_device_capability_descriptor**) {
    // SuperSpeedPlus: nothing on this bus has it.
    if (dev_cap == nullptr || dev_cap->bDevCapabilityType != LIBUSB_BT_SUPERSPEED_PLUS_CAPABILITY)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Even a well-formed SuperSpeedPlus capability is refused, and the output pointer is never
    // written.
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

void LIBUSB_CALL libusb_free_ssplus_usb_device_capability_descriptor(
    struct libusb_ssplus_usb_device_capability_descriptor* d) {
    std::free(d);
}

int LIBUSB_CALL libusb_get_container_id_descriptor(
    libusb_context*, struct libusb_bos_dev_capability_descriptor* dev_cap,
    struct libusb_container_id_descriptor** container_id) {
    // Copied whole by parse_cap, with the container ID's fixed size as the minimum.
    return parse_cap(dev_cap, LIBUSB_BT_CONTAINER_ID, LIBUSB_BT_CONTAINER_ID_SIZE, container_id);
}

void LIBUSB_CALL libusb_free_container_id_descriptor(struct libusb_container_id_descriptor* d) {
    std::free(d);
}

int LIBUSB_CALL libusb_get_platform_descriptor(
    libusb_context*, struct libusb_bos_dev_capability_descriptor* dev_cap,
    struct libusb_platform_descriptor** platform_descriptor) {
    // The minimum size covers only the fixed header; any platform data beyond it is copied along
    // with the header.
    return parse_cap(dev_cap, LIBUSB_BT_PLATFORM_DESCRIPTOR, LIBUSB_BT_PLATFORM_DESCRIPTOR_MIN_SIZE,
                     platform_descriptor);
}

void LIBUSB_CALL libusb_free_platform_descriptor(struct libusb_platform_descriptor* d) {
    std::free(d);
}

int LIBUSB_CALL libusb_get_ss_endpoint_companion_descriptor(
    libusb_context*, const struct libusb_endpoint_descriptor* endpoint,
    struct libusb_ss_endpoint_companion_descriptor** ep_comp) {
    if (endpoint == nullptr || ep_comp == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // A valid request still finds nothing, and the output is left untouched.
    return LIBUSB_ERROR_NOT_FOUND;  // the chips' endpoints carry no extra descriptors
}

void LIBUSB_CALL
libusb_free_ss_endpoint_companion_descriptor(struct libusb_ss_endpoint_companion_descriptor* d) {
    std::free(d);
}

// ---- Hotplug

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags,
                                                 int vendor_id, int product_id, int dev_class,
                                                 libusb_hotplug_callback_fn cb_fn, void* user_data,
                                                 libusb_hotplug_callback_handle* callback_handle) {
    // A null ctx with no default context yet fails as INVALID_PARAM, as do empty or unknown event
    // bits. A vendor or product outside 16 bits, such as 0x10000, fails the same way, as does a
    // class outside 8 bits.
    ctx = vusb::resolve(ctx);
    const int all = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    if (ctx == nullptr || cb_fn == nullptr || (events & ~all) != 0 || events == 0 ||
        (vendor_id != LIBUSB_HOTPLUG_MATCH_ANY && (vendor_id & ~0xFFFF) != 0) ||
        (product_id != LIBUSB_HOTPLUG_MATCH_ANY && (product_id & ~0xFFFF) != 0) ||
        (dev_class != LIBUSB_HOTPLUG_MATCH_ANY && (dev_class & ~0xFF) != 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    // The handle field starts at 0 and is filled in below, under the context's mutex.
    vusb::Hotplug cb{0, events, vendor_id, product_id, dev_class, cb_fn, user_data};
    {
        std::lock_guard lock(ctx->mutex);
        // Handles are numbered in increasing order per context, so two contexts can hand out the
        // same number.
        cb.handle = ctx->next_hotplug++;
        ctx->hotplug.push_back(cb);
    }
    if (callback_handle != nullptr)
        *callback_handle = cb.handle;
    // ENUMERATE: the devices already there arrive now, in this call.
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
        libusb_device** list = nullptr;
        // The context's mutex is not held here, so the callback may call back into the library.
        // Hubs are enumerated too and match on their own descriptor. A non-zero return deregisters
        // the callback and ends the enumeration early.
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor desc{};
            libusb_get_device_descriptor(list[i], &desc);
            if ((vendor_id == LIBUSB_HOTPLUG_MATCH_ANY || vendor_id == desc.idVendor) &&
                (product_id == LIBUSB_HOTPLUG_MATCH_ANY || product_id == desc.idProduct) &&
                (dev_class == LIBUSB_HOTPLUG_MATCH_ANY || dev_class == desc.bDeviceClass)) {
                if (cb_fn(ctx, list[i], LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user_data) != 0) {
                    libusb_hotplug_deregister_callback(ctx, cb.handle);
                    break;
                }
            }
        }
        // The list is freed only if the listing succeeded; on failure `list` was never set.
        if (n >= 0)
            libusb_free_device_list(list, 1);
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(
    libusb_context* ctx, libusb_hotplug_callback_handle callback_handle) {
    ctx = vusb::resolve(ctx);
    if (ctx == nullptr)
        return;
    std::lock_guard lock(ctx->mutex);
    // An unknown handle removes nothing. Waiters on the context's condition variable are woken
    // either way.
    std::erase_if(ctx->hotplug,
                  [&](const vusb::Hotplug& h) { return h.handle == callback_handle; });
    ctx->cv.notify_all();
}

void* LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context* ctx,
                                               libusb_hotplug_callback_handle callback_handle) {
    ctx = vusb::resolve(ctx);
    if (ctx == nullptr)
        return nullptr;
    std::lock_guard lock(ctx->mutex);
    // A linear search; an unknown handle gives null, which cannot be told apart from registered
    // null user data.
    for (const auto& h : ctx->hotplug) {
        if (h.handle == callback_handle)
            return h.user_data;
    }
    return nullptr;
}

}  // extern "C"
