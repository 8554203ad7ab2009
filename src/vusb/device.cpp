// Chip-side behaviour of the emulated bridge: FIFO, latency timer, packets, control requests.
#include "device.hpp"

#include <algorithm>
#include <cstring>

#include <libusb.h>

namespace vusb {
namespace {

constexpr std::uint8_t status0 = 0x32;  // modem status as an H-series chip reports it
constexpr std::uint8_t status1 = 0x60;  // line status: transmitter empty

}  // namespace

Device::Device(int chip_type) : chip(chip_type) {
    vid = 0x0403;
    if (chip == VUSB_CHIP_FT232H) {
        pid = 0x6014;
        bcd = 0x0900;
        channels = 1;
        fifo_size = 1024;
    } else {
        pid = 0x6010;
        bcd = 0x0700;
        channels = 2;
        fifo_size = 4096;
    }
    board.select_counter(0);
    reset_chip_state(Clock::now());
}

void Device::reset_chip_state(Clock::time_point now) {
    for (auto& ch : chan) {
        ch = Channel{};
        ch.last_packet = now;
    }
    board_ref = now;
    credit = 0.0;
}

void Device::restart_board() {
    board_pos = phase;
    credit = 0.0;
    board_ref = Clock::now();
}

void Device::purge_in(int iface) {
    Channel& ch = chan[iface];
    counters.bytes_purged += ch.level;
    ch.fifo.clear();
    ch.level = 0;
}

void Device::produce(Clock::time_point now) {
    Channel& ch = chan[0];
    const bool writing = attached && board_running && board.kind() != Board::Kind::none &&
                         (!require_syncff || ch.bitmode == 0x40);
    if (!writing) {
        board_ref = now;
        credit = 0.0;
        return;
    }
    const std::uint64_t space = fifo_size > ch.level ? fifo_size - ch.level : 0;
    const std::uint64_t avail = board.end() == Board::endless
                                    ? Board::endless
                                    : board.end() - std::min(board.end(), board_pos);
    std::uint64_t n = 0;       // bytes the board wanted to write
    std::uint64_t stored = 0;  // bytes that found room
    if (rate_bytes_per_s <= 0.0) {
        n = stored = std::min(space, avail);
    } else {
        credit += std::chrono::duration<double>(now - board_ref).count() * rate_bytes_per_s;
        board_ref = now;
        n = static_cast<std::uint64_t>(credit);
        if (n >= avail) {
            n = avail;
            credit = 0.0;
        } else {
            credit -= static_cast<double>(n);
        }
        stored = std::min(n, space);
        if (stored < n && !overrun) {
            // The board held off while TXE# was high; the time it waited produced nothing.
            n = stored;
            credit = 0.0;
        }
    }
    if (stored > 0) {
        if (!ch.fifo.empty() && ch.fifo.back().first + ch.fifo.back().second == board_pos) {
            ch.fifo.back().second += stored;
        } else {
            ch.fifo.emplace_back(board_pos, stored);
        }
        ch.level += stored;
    }
    board_pos += n;
    counters.board_bytes += n;
    counters.bytes_lost += n - stored;
}

int Device::begin_in(bool& unplug) {
    const std::uint64_t number = ++counters.bulk_in_transfers;
    unplug = false;
    if (detach_at != 0 && number >= detach_at) {
        detach_at = 0;
        unplug = true;
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (fail_in_error != 0 && number >= fail_in_from &&
        (fail_in_count == 0 || number < fail_in_from + fail_in_count)) {
        return fail_in_error;
    }
    if (random_error != 0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random_gen) < random_probability) {
        return random_error;
    }
    return 0;
}

void Device::emit(Channel& ch, InTransfer& t, std::uint32_t n, Clock::time_point now) {
    std::uint8_t* p = t.buf + t.got;
    p[0] = status0;
    p[1] = status1;
    p += 2;
    std::uint32_t left = n;
    while (left > 0) {
        auto& seg = ch.fifo.front();
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, seg.second));
        board.copy(seg.first, p, take);
        counters.frames_delivered +=
            (seg.first + take) / Board::frame_size - seg.first / Board::frame_size;
        p += take;
        left -= take;
        seg.first += take;
        seg.second -= take;
        if (seg.second == 0)
            ch.fifo.pop_front();
    }
    ch.level -= n;
    counters.bytes_delivered += n;
    if (n == 0) {
        ++counters.status_only_packets;
    } else if (n < packet_payload) {
        ++counters.short_packets;
    }
    t.got += static_cast<int>(n) + 2;
    ch.last_packet = now;
}

bool Device::step_in(int iface, InTransfer& t, Clock::time_point now, Clock::time_point& wake) {
    Channel& ch = chan[iface];
    if (iface == 0)
        produce(now);
    for (;;) {
        const int remaining = t.len - t.got;
        if (short_payload > 0 && ch.level > 0) {
            const auto n =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(ch.level, short_payload));
            if (remaining < static_cast<int>(n) + 2) {
                t.error = LIBUSB_ERROR_OVERFLOW;
                return true;
            }
            emit(ch, t, n, now);
            return true;
        }
        if (ch.level >= packet_payload) {
            if (remaining < static_cast<int>(packet_size)) {
                t.error = LIBUSB_ERROR_OVERFLOW;  // babble: a full packet does not fit
                return true;
            }
            emit(ch, t, packet_payload, now);
            if (t.got == t.len)
                return true;
            if (iface == 0)
                produce(now);
            continue;
        }
        const auto latency = std::chrono::milliseconds(std::max<int>(1, ch.latency_ms));
        if (now - ch.last_packet >= latency) {
            const auto n = static_cast<std::uint32_t>(ch.level);
            if (remaining < static_cast<int>(n) + 2) {
                t.error = LIBUSB_ERROR_OVERFLOW;
                return true;
            }
            emit(ch, t, n, now);
            return true;
        }
        wake = ch.last_packet + latency;
        const bool writing = iface == 0 && board_running && board.kind() != Board::Kind::none &&
                             (!require_syncff || ch.bitmode == 0x40) && board_pos < board.end();
        if (writing && rate_bytes_per_s > 0.0) {
            const double need = static_cast<double>(packet_payload - ch.level) - credit;
            const auto until = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(std::max(0.0, need) / rate_bytes_per_s));
            wake = std::min(wake, now + until + std::chrono::microseconds(1));
        }
        return false;
    }
}

int Device::control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                    std::uint16_t index, std::uint8_t* data, std::uint16_t length) {
    const int result = control_unlogged(request_type, request, value, index, data, length);
    ++counters.control_requests;
    if (result < 0)
        ++counters.control_failures;
    ++logged;
    if (log.size() < 4096) {
        log.push_back(vusb_control_record{request_type, request, value, index, length, result});
    }
    return result;
}

int Device::string_descriptor(std::uint8_t idx, std::uint8_t* data, std::uint16_t length) {
    std::uint8_t desc[256];
    std::size_t size = 0;
    if (idx == 0) {
        desc[0] = 4;
        desc[1] = LIBUSB_DT_STRING;
        desc[2] = 0x09;
        desc[3] = 0x04;
        size = 4;
    } else if (idx < 4 && string_present[idx]) {
        const auto& s = strings[idx];
        size = 2 + 2 * s.size();
        desc[0] = static_cast<std::uint8_t>(size);
        desc[1] = LIBUSB_DT_STRING;
        for (std::size_t i = 0; i < s.size(); ++i) {
            desc[2 + 2 * i] = static_cast<std::uint8_t>(s[i] & 0xFF);
            desc[3 + 2 * i] = static_cast<std::uint8_t>(s[i] >> 8);
        }
    } else {
        return LIBUSB_ERROR_PIPE;  // a device stalls a string index it does not have
    }
    const std::size_t n = std::min<std::size_t>(size, length);
    std::memcpy(data, desc, n);
    return static_cast<int>(n);
}

int Device::control_unlogged(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                             std::uint16_t index, std::uint8_t* data, std::uint16_t length) {
    if (!attached)
        return LIBUSB_ERROR_NO_DEVICE;
    const int type = request_type & 0x60;
    const bool in = (request_type & 0x80) != 0;
    if (type == LIBUSB_REQUEST_TYPE_STANDARD) {
        if (request == LIBUSB_REQUEST_GET_DESCRIPTOR && in) {
            const std::uint8_t dtype = value >> 8;
            const std::uint8_t idx = value & 0xFF;
            if (dtype == LIBUSB_DT_STRING) {
                const int slot = idx == 0 ? 0 : idx;
                if (slot < 4 && fail_string[slot] != 0)
                    return fail_string[slot];
                return string_descriptor(idx, data, length);
            }
            if (dtype == LIBUSB_DT_DEVICE) {
                libusb_device_descriptor d{};
                fill_device_descriptor(&d);
                std::uint8_t raw[18] = {18,
                                        1,
                                        0x00,
                                        0x02,
                                        0,
                                        0,
                                        0,
                                        64,
                                        static_cast<std::uint8_t>(vid),
                                        static_cast<std::uint8_t>(vid >> 8),
                                        static_cast<std::uint8_t>(pid),
                                        static_cast<std::uint8_t>(pid >> 8),
                                        static_cast<std::uint8_t>(bcd),
                                        static_cast<std::uint8_t>(bcd >> 8),
                                        d.iManufacturer,
                                        d.iProduct,
                                        d.iSerialNumber,
                                        1};
                const std::size_t n = std::min<std::size_t>(18, length);
                std::memcpy(data, raw, n);
                return static_cast<int>(n);
            }
            return LIBUSB_ERROR_PIPE;
        }
        if (request == LIBUSB_REQUEST_GET_CONFIGURATION && in && length >= 1) {
            data[0] = 1;
            return 1;
        }
        return LIBUSB_ERROR_PIPE;
    }
    if (type != LIBUSB_REQUEST_TYPE_VENDOR)
        return LIBUSB_ERROR_PIPE;

    const ControlRule& rule = fail_control[request];
    if (rule.error != 0 && (rule.value < 0 || rule.value == value))
        return rule.error;

    // EEPROM requests address words, not channels.
    if (request == 0x90 && in) {  // read EEPROM word: a blank EEPROM
        const std::size_t n = std::min<std::size_t>(2, length);
        std::memset(data, 0xFF, n);
        return static_cast<int>(n);
    }
    if ((request == 0x91 || request == 0x92) && !in)
        return 0;

    const int channel = index & 0xFF;
    if (channel < 1 || channel > channels)
        return LIBUSB_ERROR_PIPE;
    Channel& ch = chan[channel - 1];
    if (!in) {
        switch (request) {
            case 0x00:  // SIO reset / purge, values from the chip's point of view
                if (value == 0) {
                    ++counters.resets;
                    purge_in(channel - 1);
                } else if (value == 1) {
                    ++counters.purges_host_to_chip;
                } else if (value == 2) {
                    ++counters.purges_chip_to_host;
                    purge_in(channel - 1);
                }
                cv.notify_all();
                return 0;
            case 0x03:
                if (channel == 1) {
                    counters.baud_value = value;
                    counters.baud_index = index;
                }
                return 0;
            case 0x09:
                ch.latency_ms = static_cast<std::uint8_t>(value & 0xFF);
                cv.notify_all();
                return 0;
            case 0x0B:
                // The board's clock runs only in some modes: settle what it wrote before the
                // switch.
                if (channel == 1)
                    produce(Clock::now());
                ch.bitmode = static_cast<std::uint8_t>(value >> 8);
                ch.bitmask = static_cast<std::uint8_t>(value & 0xFF);
                cv.notify_all();
                return 0;
            case 0x01:
            case 0x02:
            case 0x04:
            case 0x06:
            case 0x07:
                return 0;
            default:
                return LIBUSB_ERROR_PIPE;
        }
    }
    switch (request) {
        case 0x05:  // poll modem status: the same two bytes that lead every packet
            if (length < 2)
                return LIBUSB_ERROR_OVERFLOW;
            data[0] = status0;
            data[1] = status1;
            return 2;
        case 0x0A:
            if (length < 1)
                return LIBUSB_ERROR_OVERFLOW;
            data[0] = ch.latency_ms;
            return 1;
        case 0x0C:
            if (length < 1)
                return LIBUSB_ERROR_OVERFLOW;
            data[0] = 0xFF;
            return 1;
        default:
            return LIBUSB_ERROR_PIPE;
    }
}

void Device::fill_device_descriptor(void* out) const {
    auto* d = static_cast<libusb_device_descriptor*>(out);
    *d = libusb_device_descriptor{};
    d->bLength = LIBUSB_DT_DEVICE_SIZE;
    d->bDescriptorType = LIBUSB_DT_DEVICE;
    d->bcdUSB = 0x0200;
    d->bMaxPacketSize0 = 64;
    d->idVendor = vid;
    d->idProduct = pid;
    d->bcdDevice = bcd;
    d->iManufacturer = string_present[1] ? 1 : 0;
    d->iProduct = string_present[2] ? 2 : 0;
    d->iSerialNumber = string_present[3] ? 3 : 0;
    d->bNumConfigurations = 1;
}

}  // namespace vusb
