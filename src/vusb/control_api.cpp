// The C control API of the virtual bus (vusb.h): devices as data, faults, counters.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <libusb.h>

#include "bus.hpp"
#include "vusb/vusb.h"

// The caller's reference to one device model.
struct vusb_device {
    // The Bus list and each libusb_device hold their own shared_ptr, so the Device model can
    // outlive this wrapper.
    std::shared_ptr<vusb::Device> dev;
};

using vusb::Bus;
using vusb::Clock;
using vusb::Device;

namespace {

// Counted in UTF-16 units; set_string_utf16 truncates longer strings to this many.
constexpr std::size_t max_string_units = 126;  // 2 + 2 * 126 = 254: the largest string descriptor

// Runs `fn(device)` under the device lock and wakes blocked readers afterwards.
template <class Fn>
int with_device(vusb_device* d, Fn&& fn) {
    // A null wrapper fails before any lock is taken.
    if (d == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    Device& dev = *d->dev;
    std::lock_guard lock(dev.mutex);
    const int r = fn(dev);
    // Notifying after fn lets threads waiting on the device's cv re-check whatever fn changed.
    dev.cv.notify_all();
    return r;
}

std::vector<std::uint16_t> utf8_to_utf16(const char* s) {
    std::vector<std::uint16_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        // The lead byte's high bits give the number of continuation bytes, and its low bits start
        // the code point. For C3 A9, cp starts at 0x03 and ends as (0x03 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = *p;
        int extra = 0;
        if (cp >= 0xF0) {
            cp &= 0x07;
            extra = 3;
        } else if (cp >= 0xE0) {
            cp &= 0x0F;
            extra = 2;
        } else if (cp >= 0xC0) {
            cp &= 0x1F;
            extra = 1;
        } else if (cp >= 0x80) {
            // A byte 0x80..0xBF with no lead becomes U+FFFD; with extra 0, it consumes only
            // itself.
            cp = 0xFFFD;  // stray continuation byte
        }
        ++p;
        // The loop stops at the first byte that is not a continuation, so a truncated sequence
        // keeps the bits gathered so far. It never reads past the terminating zero.
        for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p)
            cp = (cp << 6) | (*p & 0x3F);
        // Supplementary code points become a surrogate pair: 0x1F600 minus 0x10000 is 0xF600,
        // giving 0xD83D then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    return out;
}

bool valid_slot(int which) {
    return which >= VUSB_STRING_MANUFACTURER && which <= VUSB_STRING_SERIAL;
}

}  // namespace

extern "C" {

uint32_t vusb_magic(void) {
    return VUSB_MAGIC;
}
const char* vusb_version(void) {
    return "vusb 1.0 (libusb-1.0 stand-in)";
}

vusb_device* vusb_device_new(int chip) {
    // An unknown chip id returns null before anything is allocated.
    if (vusb::chip_model(chip) == nullptr)
        return nullptr;
    // nothrow new and the catch around make_shared turn allocation failure into a null return, so
    // no exception crosses the C boundary.
    auto* d = new (std::nothrow) vusb_device();
    if (d == nullptr)
        return nullptr;
    try {
        d->dev = std::make_shared<Device>(chip);
    } catch (...) {
        delete d;
        return nullptr;
    }
    return d;
}

void vusb_device_free(vusb_device* dev) {
    if (dev == nullptr)
        return;
    // Detaching first queues the LEFT event and drops the bus's reference before the wrapper goes.
    Bus::get().detach(dev->dev);
    delete dev;
}

int vusb_device_set_ids(vusb_device* dev, uint16_t vid, uint16_t pid) {
    return with_device(dev, [&](Device& d) {
        d.vid = vid;
        d.pid = pid;
        return 0;
    });
}

int vusb_device_set_bcd_device(vusb_device* dev, uint16_t bcd) {
    return with_device(dev, [&](Device& d) {
        d.bcd = bcd;
        return 0;
    });
}

int vusb_device_set_location(vusb_device* dev, uint8_t bus, uint8_t address) {
    return with_device(dev, [&](Device& d) {
        d.bus = bus;
        // Address 0 means the bus assigns one at each attach. A nonzero address takes effect now
        // and at every later attach.
        d.fixed_address = address;
        if (address != 0)
            d.address = address;
        return 0;
    });
}

int vusb_device_set_list_order(vusb_device* dev, int key) {
    return with_device(dev, [&](Device& d) {
        d.order_key = key;
        return 0;
    });
}

int vusb_device_set_string(vusb_device* dev, int which, const char* utf8) {
    if (!valid_slot(which))
        return LIBUSB_ERROR_INVALID_PARAM;
    // A null string marks the slot absent. An empty string instead makes it present with zero
    // units.
    if (utf8 == nullptr) {
        return with_device(dev, [&](Device& d) {
            d.string_present[which] = false;
            d.strings[which].clear();
            return 0;
        });
    }
    auto units = utf8_to_utf16(utf8);
    return vusb_device_set_string_utf16(dev, which, units.data(), units.size());
}

int vusb_device_set_string_utf16(vusb_device* dev, int which, const uint16_t* units, size_t count) {
    if (!valid_slot(which) || (units == nullptr && count != 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        // A null pointer with count 0 assigns an empty range, leaving the string present but
        // empty.
        d.strings[which].assign(units, units + std::min(count, max_string_units));
        d.string_present[which] = true;
        return 0;
    });
}

int vusb_device_set_fifo_size(vusb_device* dev, uint32_t bytes) {
    // A FIFO smaller than one packet's payload is refused.
    if (bytes < vusb::packet_payload)
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        d.fifo_size = bytes;
        d.fifo_size_set = true;
        return 0;
    });
}

int vusb_chip_info_get(int chip, vusb_chip_info* out, size_t size) {
    if (out == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    const vusb::ChipModel* m = vusb::chip_model(chip);
    if (m == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    vusb_chip_info info{};
    info.name = m->name;
    info.vid = m->vid;
    info.pid = m->pid;
    info.bcd_device = m->bcd_device;
    info.interfaces = static_cast<uint16_t>(m->interfaces);
    info.in_buffer = m->in_buffer;
    info.sync_buffer = m->sync_buffer;
    info.packet_ns = m->packet_ns;
    // Only min(size, sizeof(info)) bytes are written, so a caller passing a smaller size receives
    // just that prefix.
    std::memcpy(out, &info, std::min(size, sizeof(info)));
    return 0;
}

int vusb_device_set_timing(vusb_device* dev, int timing) {
    if (timing != VUSB_TIMING_INSTANT && timing != VUSB_TIMING_USB2_HS)
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        // Producing up to now first keeps the bytes already due on the old clock.
        d.produce(d.now());  // the board's output so far, on the old clock
        d.set_timing(static_cast<Device::Timing>(timing));
        return 0;
    });
}

int vusb_device_attach(vusb_device* dev) {
    if (dev == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Returns 0 even when the device was already attached, since Bus::attach then does nothing.
    Bus::get().attach(dev->dev);
    return 0;
}

int vusb_device_detach(vusb_device* dev) {
    if (dev == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    Bus::get().detach(dev->dev);
    return 0;
}

int vusb_device_is_attached(const vusb_device* dev) {
    if (dev == nullptr)
        return 0;
    std::lock_guard lock(dev->dev->mutex);
    return dev->dev->attached ? 1 : 0;
}

void vusb_detach_all(void) {
    Bus::get().detach_all();
}

int vusb_board_counter(vusb_device* dev, int flags) {
    return with_device(dev, [&](Device& d) {
        d.board.select_counter(flags);
        d.restart_board();
        return 0;
    });
}

void vusb_counter_frame(uint64_t k, int flags, uint8_t out[12]) {
    vusb::Board::counter_frame(k, flags, out);
}

size_t vusb_signal_period(uint8_t* out, size_t max_bytes) {
    const auto& period = vusb::Board::signal_period();
    if (out != nullptr) {
        // Only whole 12-byte frames are copied: max_bytes 30 copies 24 bytes. The return value is
        // always the full period size, so a null out can be used to size a buffer.
        const size_t whole =
            std::min(max_bytes, period.size()) / vusb::Board::frame_size * vusb::Board::frame_size;
        std::memcpy(out, period.data(), whole);
    }
    return period.size();
}

int vusb_board_signal(vusb_device* dev) {
    return with_device(dev, [&](Device& d) {
        d.board.select_signal();
        d.restart_board();
        return 0;
    });
}

int vusb_board_script(vusb_device* dev, const uint8_t* bytes, size_t count, int repeat) {
    if (bytes == nullptr && count != 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        d.board.select_script(bytes, count, repeat != 0);
        d.restart_board();
        return 0;
    });
}

int vusb_board_none(vusb_device* dev) {
    return with_device(dev, [&](Device& d) {
        d.board.select_none();
        d.restart_board();
        return 0;
    });
}

int vusb_board_set_phase(vusb_device* dev, uint64_t offset) {
    return with_device(dev, [&](Device& d) {
        d.phase = offset;
        d.restart_board();
        return 0;
    });
}

int vusb_board_set_rate(vusb_device* dev, double frames_per_second) {
    // The negated comparison rejects NaN as well as negative rates.
    if (!(frames_per_second >= 0.0))
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        const auto now = d.now();
        d.produce(now);  // what was written at the old pace stays written
        // One frame is 12 bytes, so 1000 frames per second becomes 12000 bytes per second.
        d.rate_bytes_per_s = frames_per_second * static_cast<double>(vusb::Board::frame_size);
        // Credit and reference time restart at now, after production at the old pace has been
        // settled.
        d.credit = 0.0;
        d.board_ref = now;
        return 0;
    });
}

int vusb_board_set_running(vusb_device* dev, int running) {
    return with_device(dev, [&](Device& d) {
        d.produce(d.now());
        d.board_running = running != 0;
        // board_ref restarts at now once output under the old running state is produced.
        d.board_ref = d.now();
        return 0;
    });
}

int vusb_board_set_overrun(vusb_device* dev, int overrun) {
    return with_device(dev, [&](Device& d) {
        d.produce(d.now());
        d.overrun = overrun != 0;
        return 0;
    });
}

int vusb_board_set_require_syncff(vusb_device* dev, int require) {
    return with_device(dev, [&](Device& d) {
        d.produce(d.now());
        d.require_syncff = require != 0;
        d.board_ref = d.now();
        return 0;
    });
}

int vusb_device_fail_open(vusb_device* dev, int error) {
    return with_device(dev, [&](Device& d) {
        d.fail_open = error;
        return 0;
    });
}

int vusb_device_fail_claim(vusb_device* dev, int error) {
    return with_device(dev, [&](Device& d) {
        d.fail_claim = error;
        return 0;
    });
}

int vusb_device_fail_string(vusb_device* dev, int which, int error) {
    if (which < 0 || which > VUSB_STRING_SERIAL)
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        d.fail_string[which] = error;
        return 0;
    });
}

int vusb_device_fail_control(vusb_device* dev, uint8_t request, int value, int error) {
    return with_device(dev, [&](Device& d) {
        // There is one rule per request code; a later call for the same request replaces the
        // earlier rule.
        d.fail_control[request] = Device::ControlRule{value, error};
        return 0;
    });
}

int vusb_device_fail_bulk_in(vusb_device* dev, int error, uint64_t nth, uint64_t count) {
    // A nonzero error needs nth of at least 1. Error 0 with nth 0 is accepted and disables the
    // fault.
    if (error != 0 && nth == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        d.fail_in_error = error;
        // nth counts from the transfers made so far: with 10 already done and nth 3, failures
        // start at transfer 13.
        d.fail_in_from = d.counters.bulk_in_transfers + nth;
        d.fail_in_count = count;
        return 0;
    });
}

int vusb_device_fail_bulk_in_random(vusb_device* dev, int error, double probability,
                                    uint64_t seed) {
    // The negated range test also rejects a NaN probability.
    if (!(probability >= 0.0 && probability <= 1.0))
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        d.random_error = error;
        d.random_probability = probability;
        // Seeding makes the sequence of random failures repeat from run to run.
        d.random_gen.seed(seed);
        return 0;
    });
}

int vusb_device_set_fault_packets(vusb_device* dev, uint32_t packets) {
    return with_device(dev, [&](Device& d) {
        d.fault_packets = packets;
        return 0;
    });
}

int vusb_device_set_short_packets(vusb_device* dev, uint32_t payload) {
    // A short payload must be below the full packet payload.
    if (payload >= vusb::packet_payload)
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        d.short_payload = payload;
        return 0;
    });
}

int vusb_device_detach_at_transfer(vusb_device* dev, uint64_t nth) {
    return with_device(dev, [&](Device& d) {
        // nth 0 disables the detach. Otherwise it becomes an absolute transfer number, as in
        // vusb_device_fail_bulk_in.
        d.detach_at = nth == 0 ? 0 : d.counters.bulk_in_transfers + nth;
        return 0;
    });
}

int vusb_device_clear_faults(vusb_device* dev) {
    return with_device(dev, [&](Device& d) {
        d.fail_open = 0;
        d.fail_claim = 0;
        d.fail_string = {};
        d.fail_control = {};
        d.fail_in_error = 0;
        d.random_error = 0;
        d.short_payload = 0;
        d.fault_packets = 0;
        d.detach_at = 0;
        // A halt an injected stall left behind goes with it.
        for (auto& ch : d.chan)
            ch.in_halted = ch.out_halted = false;
        return 0;
    });
}

int vusb_device_counters(vusb_device* dev, vusb_counters* out, size_t size) {
    if (out == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    return with_device(dev, [&](Device& d) {
        // fifo_level, latency, bitmode and bitmask are read from channel 0 only.
        d.produce(d.now());  // the board's state as of now, not as of the last read
        vusb_counters c = d.counters;
        const auto& ch = d.chan[0];
        c.fifo_level = static_cast<std::uint32_t>(ch.level);
        c.latency_ms = ch.latency_ms;
        c.bitmode = ch.bitmode;
        c.bitmask = ch.bitmask;
        c.timing = static_cast<std::uint32_t>(d.timing);
        // bus_ns is filled in only under usb2 timing; otherwise it stays as stored in counters.
        if (d.timing == Device::Timing::usb2) {
            c.bus_ns = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(d.bus_now - d.bus_origin)
                    .count());
        }
        std::memcpy(out, &c, std::min(size, sizeof(c)));
        return 0;
    });
}

int vusb_device_reset_counters(vusb_device* dev) {
    return with_device(dev, [&](Device& d) {
        const vusb_counters old = d.counters;
        d.counters = vusb_counters{};
        // Open handles, transfer numbering and the last baud rate describe state, not events.
        d.counters.handles_open = old.handles_open;
        d.counters.bulk_in_transfers = old.bulk_in_transfers;
        d.counters.baud_value = old.baud_value;
        d.counters.baud_index = old.baud_index;
        d.log.clear();
        d.logged = 0;
        // Moving bus_origin to the current bus time makes the next bus_ns count from 0.
        d.bus_origin = d.bus_now;
        return 0;
    });
}

size_t vusb_device_control_log(vusb_device* dev, vusb_control_record* out, size_t max,
                               int include_standard) {
    if (dev == nullptr)
        return 0;
    Device& d = *dev->dev;
    std::lock_guard lock(d.mutex);
    std::size_t total = 0;
    std::size_t copied = 0;
    for (const auto& r : d.log) {
        // Bits 5..6 of bmRequestType select the request type; masking with 0x60 leaves
        // LIBUSB_REQUEST_TYPE_STANDARD for standard requests, which are skipped.
        if (!include_standard && (r.request_type & 0x60) == LIBUSB_REQUEST_TYPE_STANDARD)
            continue;
        ++total;
        // At most max records are copied, but total keeps counting, so the result can exceed max.
        // A null out just counts.
        if (out != nullptr && copied < max)
            out[copied++] = r;
    }
    if (include_standard)
        total = d.logged;
    return total;
}

int vusb_bus_stats_get(vusb_bus_stats* out, size_t size) {
    if (out == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    Bus& bus = Bus::get();
    vusb_bus_stats s{};
    // Each counter is loaded separately, so the figures are not one atomic snapshot.
    // devices_attached takes the bus lock.
    s.contexts_open = bus.contexts_open.load();
    s.handles_open = bus.handles_open.load();
    s.devices_referenced = bus.devices_referenced.load();
    s.transfers_allocated = bus.transfers_allocated.load();
    s.devices_attached = bus.devices_attached();
    s.contexts_created = bus.contexts_created.load();
    std::memcpy(out, &s, std::min(size, sizeof(s)));
    return 0;
}

int vusb_fail_init(int error, uint32_t count) {
    // error 0 clears any pending init failures.
    Bus::get().set_init_failure(error, count);
    return 0;
}

int vusb_fail_alloc_transfer(uint64_t nth) {
    // nth 1 fails the next libusb_alloc_transfer; nth 0 disables the fault.
    Bus::get().set_alloc_failure(nth);
    return 0;
}

}  // extern "C"
