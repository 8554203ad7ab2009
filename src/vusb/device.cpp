// Chip-side behaviour of the emulated bridge: FIFO, latency timer, packets, control requests.
#include "device.hpp"

#include "descriptors.hpp"

#include <algorithm>
#include <cstring>

#include <libusb.h>

namespace vusb {
namespace {

constexpr std::uint8_t status0 = 0x32;  // modem status as an H-series chip reports it
constexpr std::uint8_t status1 = 0x60;  // line status: transmitter empty

// The bus clock starts at an arbitrary point far from zero, so that time points before it exist.
constexpr Clock::time_point bus_epoch{std::chrono::hours(24)};

}  // namespace

// Copies the chip model's identity and sizes into the device, selects board counter 0, and starts
// every channel's latency timer at the real clock.
Device::Device(int chip_type)
    : model(chip_model(chip_type)),
      chip(chip_type),
      vid(model->vid),
      pid(model->pid),
      bcd(model->bcd_device),
      channels(model->interfaces),
      fifo_size(model->in_buffer) {
    board.select_counter(0);
    reset_chip_state(Clock::now());
}

// Restarts the emulated bus clock at bus_epoch and moves all channel and board time points onto
// it. Setting microframe_index to -1 makes the next take_slot start a fresh microframe count.
void Device::set_timing(Timing t) {
    // The chip's and the board's time points move to the new clock; nothing is owed to either.
    timing = t;
    calls_inside = 0;
    bus_now = bus_origin = bus_epoch;
    host_left = Clock::now();
    lag = {};
    microframe_index = -1;
    // Read after the bus fields are reset, so the channel times below start at the new clock's
    // current value.
    const auto now = this->now();
    for (auto& ch : chan) {
        ch.last_packet = ch.sim = ch.next_slot = now;
    }
    board_ref = now;
    credit = 0.0;
}

// Under usb2 timing the FIFO depth is the model's sync_buffer, unless a size was set explicitly.
// Otherwise it is fifo_size.
std::uint32_t Device::in_capacity() const {
    return timing == Timing::usb2 && !fifo_size_set ? model->sync_buffer : fifo_size;
}

// Only the outermost of nested host calls advances the bus clock. It adds the real time since the
// host last left, clamped at zero, so host-side work also passes on the bus. The recorded pair
// lets host_leave measure the call.
void Device::host_enter() {
    if (timing != Timing::usb2 || calls_inside++ > 0)
        return;
    const auto real = Clock::now();
    const auto gap = std::max(Clock::duration::zero(), real - host_left);
    bus_now += gap;
    counters.host_gap_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count());
    call_real = real;
    call_bus = bus_now;
}

// lag accumulates how far the bus clock ran ahead of real time during the call. If a call moved
// the bus 3 ms but took 1 ms, lag grows by 2 ms. It is clamped at -max_lag so slow calls earn only
// bounded credit. Returns a wake time when the caller may sleep and lag reached sleep_step.
// Otherwise it returns a default time point, meaning no sleep.
Clock::time_point Device::host_leave(bool may_sleep) {
    if (timing != Timing::usb2)
        return {};
    // A call that entered before the timing changed finds the count at 0 and leaves it there.
    if (calls_inside > 0)
        --calls_inside;
    if (calls_inside > 0)
        return {};
    const auto real = Clock::now();
    lag += (bus_now - call_bus) - (real - call_real);
    lag = std::max<Clock::duration>(lag, -usb2::max_lag);
    host_left = real;
    if (!may_sleep || lag < usb2::sleep_step)
        return {};
    // The caller sleeps until then; the time it slept pays the lag off, and does not count as
    // host time.
    const auto until = real + lag;
    lag = {};
    host_left = until;
    return until;
}

// Time overslept past until is taken from lag. Waking 0.3 ms late lowers lag by 0.3 ms, within the
// same -max_lag floor.
void Device::host_woke(Clock::time_point until) {
    const auto real = Clock::now();
    lag -= std::max(Clock::duration::zero(), real - until);
    lag = std::max<Clock::duration>(lag, -usb2::max_lag);
    host_left = real;
}

// Same conditions as produce uses, plus data left on the board, so fill_time stops predicting once
// the board is exhausted.
bool Device::board_writing(int iface) const {
    return iface == 0 && attached && board_running && board.kind() != Board::Kind::none &&
           (!require_syncff || chan[0].bitmode == 0x40) && board_pos < board.end();
}

// Estimates when channel 0 will hold a full packet at the board's rate, counting the fractional
// byte credit already earned. With 400 bytes still needed at 1e6 bytes/s, the result is now +
// 400001 ns. The extra nanosecond makes the credit cross the threshold despite truncation. Returns
// max when no fill is expected.
Clock::time_point Device::fill_time(Clock::time_point now) const {
    const Channel& ch = chan[0];
    if (!board_writing(0) || rate_bytes_per_s <= 0.0 || in_capacity() < packet_payload)
        return Clock::time_point::max();
    const double need =
        static_cast<double>(packet_payload) - static_cast<double>(ch.level) - credit;
    const auto ns = static_cast<std::int64_t>(std::max(0.0, need) / rate_bytes_per_s * 1e9) + 1;
    return now + std::chrono::nanoseconds(ns);
}

// Earliest time, no earlier than t or the channel's next slot, at which the channel may send. If
// that microframe already carries packets_per_microframe packets, the time moves to the start of
// the next one. Only the microframe last used by take_slot keeps a count.
Clock::time_point Device::slot_at(const Channel& ch, Clock::time_point t) const {
    t = std::max(t, ch.next_slot);
    const auto mf = (t - bus_epoch) / usb2::microframe;
    if (mf == microframe_index && microframe_packets >= usb2::packets_per_microframe)
        t = bus_epoch + (mf + 1) * usb2::microframe;
    return t;
}

// Counts the packet against its microframe, restarting the count when the microframe changes. The
// channel cannot send again until packet_ns later.
void Device::take_slot(Channel& ch, Clock::time_point t) {
    const auto mf = (t - bus_epoch) / usb2::microframe;
    if (mf != microframe_index) {
        microframe_index = mf;
        microframe_packets = 0;
    }
    ++microframe_packets;
    ch.next_slot = t + std::chrono::nanoseconds(model->packet_ns);
}

// Simulates an IN transfer on bus time from start toward horizon. It returns true and sets done_at
// when the transfer ends: a fault, babble, a short packet or a full buffer. It returns false when
// the next event lies past horizon, leaving ch.sim at horizon so a later call resumes there.
bool Device::serve_in(int iface, InTransfer& t, Clock::time_point start, Clock::time_point horizon,
                      Clock::time_point& done_at) {
    Channel& ch = chan[iface];
    // Never simulates a time before where the channel stopped last.
    auto now = std::max(start, ch.sim);
    // A latency of 0 is treated as 1 ms.
    const auto latency = std::chrono::milliseconds(std::max<int>(1, ch.latency_ms));
    const auto packet_time = std::chrono::nanoseconds(model->packet_ns);
    auto finish = [&](Clock::time_point at) {
        ch.sim = at;
        done_at = at;
        return true;
    };
    for (;;) {
        if (iface == 0)
            produce(now);
        if (fault_strikes(ch, t))
            return finish(now);
        const int remaining = t.len - t.got;
        const auto slot = slot_at(ch, now);
        const bool full = ch.level >= packet_payload;
        const bool short_now = short_payload > 0 && ch.level > 0;
        const auto lat = ch.last_packet + latency;
        // A packet is due when a full payload is queued, in short-payload mode with any data, or
        // when the latency timer expired. In the last case an empty FIFO yields a status-only
        // packet, which ends the transfer.
        if (full || short_now || now >= lat) {
            if (slot > now) {
                if (slot > horizon) {
                    ch.sim = horizon;
                    return false;
                }
                now = slot;
                continue;
            }
            auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(ch.level, packet_payload));
            if (short_now)
                n = std::min(n, short_payload);
            // Every packet carries two status bytes, so n + 2 bytes must fit.
            if (remaining < static_cast<int>(n) + 2) {
                t.error = LIBUSB_ERROR_OVERFLOW;  // babble: the packet does not fit
                return finish(now + packet_time);
            }
            emit(ch, t, n, now);
            take_slot(ch, now);
            if (n < packet_payload || t.got == t.len)
                return finish(now + packet_time);
            continue;
        }
        // Less than a packet and the timer still running: the next event is the board filling
        // a packet or the latency timer.
        const auto next =
            std::max(std::min(iface == 0 ? fill_time(now) : Clock::time_point::max(), lat), slot);
        if (next > horizon) {
            // Brings the FIFO up to horizon, so board bytes written before it are queued when the
            // transfer resumes.
            if (iface == 0)
                produce(horizon);
            ch.sim = horizon;
            return false;
        }
        now = next;
    }
}

// Latency timers restart at now. Byte credit is dropped, so the board starts afresh.
void Device::reset_chip_state(Clock::time_point now) {
    for (auto& ch : chan) {
        ch = Channel{};
        ch.last_packet = now;
    }
    board_ref = now;
    credit = 0.0;
}

// Rewinds the board to phase and restarts its clock, so bytes the board would have owed since
// board_ref are not counted.
void Device::restart_board() {
    board_pos = phase;
    credit = 0.0;
    board_ref = now();
}

void Device::purge_in(int iface) {
    Channel& ch = chan[iface];
    counters.bytes_purged += ch.level;
    ch.fifo.clear();
    ch.level = 0;
}

// Advances the board from board_ref to now and queues its bytes in channel 0's FIFO. The FIFO is
// held as (board offset, length) segments.
void Device::produce(Clock::time_point now) {
    Channel& ch = chan[0];
    const bool writing = attached && board_running && board.kind() != Board::Kind::none &&
                         (!require_syncff || ch.bitmode == 0x40);
    if (!writing) {
        board_ref = now;
        credit = 0.0;
        return;
    }
    const std::uint64_t capacity = in_capacity();
    const std::uint64_t space = capacity > ch.level ? capacity - ch.level : 0;
    // The endless sentinel passes through, so an endless board never runs out.
    const std::uint64_t avail = board.end() == Board::endless
                                    ? Board::endless
                                    : board.end() - std::min(board.end(), board_pos);
    std::uint64_t n = 0;       // bytes the board wanted to write
    std::uint64_t stored = 0;  // bytes that found room
    // With no rate set, the board fills all free space at once.
    if (rate_bytes_per_s <= 0.0) {
        n = stored = std::min(space, avail);
    } else {
        // Under usb2 a transfer may look at a bus time before the board's last look.
        if (now > board_ref) {
            credit += std::chrono::duration<double>(now - board_ref).count() * rate_bytes_per_s;
            board_ref = now;
        }
        // Whole bytes are taken and the fraction carried: a credit of 3.7 gives 3 bytes and leaves
        // 0.7. Reaching the board's end discards the remainder.
        n = static_cast<std::uint64_t>(credit);
        if (n >= avail) {
            n = avail;
            credit = 0.0;
        } else {
            credit -= static_cast<double>(n);
        }
        stored = std::min(n, space);
        // With overrun set, bytes without room are lost but the board still advances past them.
        // Without it, the board stalls: only stored bytes count and the credit is dropped.
        if (stored < n && !overrun) {
            // The board held off while TXE# was high; the time it waited produced nothing.
            counters.board_wait_ns += static_cast<std::uint64_t>(static_cast<double>(n - stored) /
                                                                 rate_bytes_per_s * 1e9);
            n = stored;
            credit = 0.0;
        }
    }
    if (stored > 0) {
        // Contiguous bytes extend the last segment. A gap left by lost bytes starts a new segment.
        if (!ch.fifo.empty() && ch.fifo.back().first + ch.fifo.back().second == board_pos) {
            ch.fifo.back().second += stored;
        } else {
            ch.fifo.emplace_back(board_pos, stored);
        }
        ch.level += stored;
    }
    board_pos += n;
    counters.board_bytes += n;
    // Nonzero only when overrun discarded bytes.
    counters.bytes_lost += n - stored;
}

// Numbers each IN transfer from 1. A scheduled unplug fires on the first transfer numbered at or
// after detach_at, and only once. The fixed failure window covers numbers fail_in_from to
// fail_in_from + fail_in_count - 1, for example 5 and 6 for 5 and 2. A count of 0 never ends.
// Otherwise a random error may be drawn.
int Device::begin_in(int iface, bool& unplug, InTransfer& t) {
    const std::uint64_t number = ++counters.bulk_in_transfers;
    unplug = false;
    if (detach_at != 0 && number >= detach_at) {
        detach_at = 0;
        unplug = true;
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (chan[iface].in_halted)
        return LIBUSB_ERROR_PIPE;
    int error = 0;
    if (fail_in_error != 0 && number >= fail_in_from &&
        (fail_in_count == 0 || number < fail_in_from + fail_in_count)) {
        error = fail_in_error;
    } else if (random_error != 0 &&
               std::uniform_real_distribution<double>(0.0, 1.0)(random_gen) < random_probability) {
        error = random_error;
    }
    // A timeout or no error returns at once. Any other error is armed to strike after
    // fault_packets packets, so the transfer first delivers some data.
    if (error == 0 || error == LIBUSB_ERROR_TIMEOUT)
        return error;
    t.fail_error = error;
    t.fail_after = static_cast<int>(fault_packets);
    return 0;
}

// Fires once the transfer has delivered at least fail_after packets, and sets the transfer's
// error.
bool Device::fault_strikes(Channel& ch, InTransfer& t) {
    if (t.fail_error == 0 || t.packets < t.fail_after)
        return false;
    t.error = t.fail_error;
    // A stall halts the endpoint until the host clears it.
    if (t.error == LIBUSB_ERROR_PIPE)
        ch.in_halted = true;
    return true;
}

// Callers must ensure the FIFO holds at least n bytes and the buffer has n + 2 free. Writes the
// two status bytes, then copies n board bytes from the FIFO's front segments.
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
        // Counts the frame boundaries the copied range crosses. If frame_size were 64, copying
        // offsets 90 to 130 would count 130 / 64 - 90 / 64 = 1.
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
    // Includes the two status bytes, so t.got counts bytes as they appear on the wire.
    t.got += static_cast<int>(n) + 2;
    ++t.packets;
    ch.last_packet = now;
}

// Wall-clock counterpart of serve_in, deciding at the given moment. It returns true when the
// transfer is finished. Otherwise it returns false and sets wake to the next time worth checking:
// the latency deadline or the estimated fill time, whichever comes first.
bool Device::step_in(int iface, InTransfer& t, Clock::time_point now, Clock::time_point& wake) {
    Channel& ch = chan[iface];
    if (iface == 0)
        produce(now);
    for (;;) {
        if (fault_strikes(ch, t))
            return true;
        const int remaining = t.len - t.got;
        // In short-payload mode any queued data goes out at once, at most short_payload bytes,
        // ending the transfer.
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
            // Full packets keep coming while the buffer has room. The board is advanced between
            // packets, so freed space refills.
            emit(ch, t, packet_payload, now);
            if (t.got == t.len)
                return true;
            if (iface == 0)
                produce(now);
            continue;
        }
        const auto latency = std::chrono::milliseconds(std::max<int>(1, ch.latency_ms));
        // Latency expired: whatever is queued goes out, possibly nothing as a status-only packet,
        // and the transfer ends.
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
            // One microsecond past the estimate, so the fill has surely happened when the caller
            // checks again.
            wake = std::min(wake, now + until + std::chrono::microseconds(1));
        }
        return false;
    }
}

// Counts and logs every request, including failed ones. The log keeps only the first 4096 records,
// while logged keeps counting past that.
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

// Index 0 returns the language ID list, holding only 0x0409 (English, United States). Other
// strings are encoded as UTF-16LE with size 2 + 2 * length. The reply is cut to the requested
// length, as GET_DESCRIPTOR allows.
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
    // A detached device answers nothing, standard requests included.
    if (!attached)
        return LIBUSB_ERROR_NO_DEVICE;
    const int type = request_type & 0x60;
    const bool in = (request_type & 0x80) != 0;
    if (type == LIBUSB_REQUEST_TYPE_STANDARD)
        return standard_request(request_type, request, value, index, data, length);
    // Class and reserved request types stall.
    if (type != LIBUSB_REQUEST_TYPE_VENDOR)
        return LIBUSB_ERROR_PIPE;

    // An injected failure for this request code applies to any value when rule.value is negative,
    // or only to the one value given.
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

    // The channel is the 1-based low byte of index. 0, or a number past channels, stalls.
    const int channel = index & 0xFF;
    if (channel < 1 || channel > channels)
        return LIBUSB_ERROR_PIPE;
    Channel& ch = chan[channel - 1];
    if (!in) {
        switch (request) {
            // Values 0 and 2 empty the IN FIFO, while 1 is only counted. Waiters on cv are woken
            // so pending transfers re-check the FIFO.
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
                // Only the first channel's value and index are recorded.
                if (channel == 1) {
                    counters.baud_value = value;
                    counters.baud_index = index;
                }
                return 0;
            case 0x09:
                // Stored as given. serve_in and step_in treat 0 as 1 ms.
                ch.latency_ms = static_cast<std::uint8_t>(value & 0xFF);
                cv.notify_all();
                return 0;
            case 0x0B:
                // The board's clock runs only in some modes: settle what it wrote before the
                // switch.
                if (channel == 1)
                    produce(now());
                // High byte of value is the mode, low byte the mask. Board output can depend on
                // the mode through require_syncff.
                ch.bitmode = static_cast<std::uint8_t>(value >> 8);
                ch.bitmask = static_cast<std::uint8_t>(value & 0xFF);
                cv.notify_all();
                return 0;
            // Accepted with no effect on the emulation.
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
        // Returns the latency last set through request 0x09.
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
    parse_device(device_descriptor(*this), static_cast<libusb_device_descriptor*>(out));
}

// Only non-zero endpoint numbers, with no bits set between the direction bit and the number, are
// accepted. IN endpoints must be odd and OUT endpoints even. 0x81 and 0x02 map to channel 0, 0x83
// and 0x04 to channel 1. Sets in from the direction bit.
Device::Channel* Device::endpoint_channel(std::uint16_t endpoint, bool& in) {
    const int number = endpoint & 0x0F;
    in = (endpoint & 0x80) != 0;
    if (number == 0 || (endpoint & 0x70) != 0 || in != ((number & 1) == 1))
        return nullptr;
    const int iface = (number - 1) / 2;
    return iface < channels ? &chan[iface] : nullptr;
}

// Any request that breaks out of the switch stalls with LIBUSB_ERROR_PIPE. answer truncates every
// reply to the host's wLength.
int Device::standard_request(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                             std::uint16_t index, std::uint8_t* data, std::uint16_t length) {
    const bool in = (request_type & 0x80) != 0;
    const int recipient = request_type & 0x1F;
    auto answer = [&](const std::vector<std::uint8_t>& bytes) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), length);
        std::memcpy(data, bytes.data(), n);
        return static_cast<int>(n);
    };
    switch (request) {
        case LIBUSB_REQUEST_GET_DESCRIPTOR: {
            if (!in || recipient != LIBUSB_RECIPIENT_DEVICE)
                break;
            const std::uint8_t dtype = value >> 8;
            const std::uint8_t idx = value & 0xFF;
            switch (dtype) {
                case LIBUSB_DT_STRING:
                    // An injected failure for string index idx wins over the real string.
                    if (idx < 4 && fail_string[idx] != 0)
                        return fail_string[idx];
                    return string_descriptor(idx, data, length);
                case LIBUSB_DT_DEVICE:
                    return answer(device_descriptor(*this));
                case LIBUSB_DT_CONFIG:
                    return idx == 0 ? answer(config_descriptor(*this)) : LIBUSB_ERROR_PIPE;
                case 0x06:  // device qualifier: a high-speed device has one
                    return answer(device_qualifier(*this));
                case 0x07:  // other-speed configuration
                    return idx == 0 ? answer(config_descriptor(*this, true)) : LIBUSB_ERROR_PIPE;
                default:  // BOS, debug, ...: a USB 2.0 device without them stalls
                    return LIBUSB_ERROR_PIPE;
            }
        }
        case LIBUSB_REQUEST_GET_STATUS: {
            if (!in || length < 2)
                break;
            std::uint8_t status = 0;  // device: bus-powered, no remote wake-up; interface: 0
            // An interface index must name a channel. Endpoint 0 always reports not halted.
            if (recipient == LIBUSB_RECIPIENT_INTERFACE && index >= channels)
                return LIBUSB_ERROR_PIPE;
            if (recipient == LIBUSB_RECIPIENT_ENDPOINT && (index & 0x7F) != 0) {
                bool ep_in = false;
                Channel* ch = endpoint_channel(index, ep_in);
                if (ch == nullptr)
                    return LIBUSB_ERROR_PIPE;
                status = (ep_in ? ch->in_halted : ch->out_halted) ? 1 : 0;
            }
            data[0] = status;
            data[1] = 0;
            return 2;
        }
        case LIBUSB_REQUEST_CLEAR_FEATURE:
        case LIBUSB_REQUEST_SET_FEATURE: {
            // Only ENDPOINT_HALT (feature 0) on an endpoint: no remote wake-up, no test modes.
            if (in || recipient != LIBUSB_RECIPIENT_ENDPOINT || value != 0)
                break;
            // Halting or clearing endpoint 0 is acknowledged and ignored.
            if ((index & 0x7F) == 0)
                return 0;
            bool ep_in = false;
            Channel* ch = endpoint_channel(index, ep_in);
            if (ch == nullptr)
                return LIBUSB_ERROR_PIPE;
            (ep_in ? ch->in_halted : ch->out_halted) = request == LIBUSB_REQUEST_SET_FEATURE;
            cv.notify_all();
            return 0;
        }
        case LIBUSB_REQUEST_GET_CONFIGURATION:
            if (!in || length < 1)
                break;
            data[0] = 1;
            return 1;
        case LIBUSB_REQUEST_SET_CONFIGURATION:
            // Configuration 0 or 1 is accepted without changing any state.
            return !in && (value == 0 || value == 1) ? 0 : LIBUSB_ERROR_PIPE;
        case LIBUSB_REQUEST_GET_INTERFACE:
            if (!in || length < 1 || recipient != LIBUSB_RECIPIENT_INTERFACE || index >= channels)
                break;
            data[0] = 0;
            return 1;
        case LIBUSB_REQUEST_SET_INTERFACE:
            // Alternate setting 0 is the only one; selecting it resets the interface's halts.
            if (in || recipient != LIBUSB_RECIPIENT_INTERFACE || index >= channels || value != 0)
                break;
            // Clears both halts of the interface's channel; index is bounds-checked above.
            chan[index].in_halted = chan[index].out_halted = false;
            return 0;
        default:
            break;
    }
    return LIBUSB_ERROR_PIPE;
}

}  // namespace vusb
