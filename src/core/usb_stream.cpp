// Submitting, completing, cancelling and reading the queued bulk IN transfers.
#include "usb_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <ftdi.h>
#include <libusb.h>

#include "ftdi_errors.hpp"

namespace {

constexpr std::size_t status_bytes = 2;

std::int64_t ns_since_epoch(auto time_point) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time_point.time_since_epoch())
        .count();
}

int error_of(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        default:
            return LIBUSB_ERROR_IO;
    }
}

}  // namespace

UsbStream::~UsbStream() {
    // The owner quiesces before letting go of the context; nothing is in flight here.
    for (Slot& slot : slots_) {
        libusb_free_transfer(slot.transfer);
    }
}

bool UsbStream::allocate(ftdi_context* ftdi) {
    if (!slots_.empty()) {
        return true;
    }
    // Built aside and kept only whole: a stream never holds a slot without its transfer.
    std::vector<Slot> slots(count_);
    for (Slot& slot : slots) {
        slot.owner = this;
        slot.transfer = libusb_alloc_transfer(0);
        if (slot.transfer == nullptr) {
            for (Slot& made : slots) {
                libusb_free_transfer(made.transfer);
            }
            return false;
        }
        slot.buffer.resize(size_);
    }
    packet_size_ = ftdi->max_packet_size > status_bytes ? ftdi->max_packet_size : 512;
    // The slots never move from here on: each transfer's user data points at its slot.
    slots_ = std::move(slots);
    order_.resize(count_);
    return true;
}

void UsbStream::on_complete(libusb_transfer* transfer) {
    Slot& slot = *static_cast<Slot*>(transfer->user_data);
    UsbStream* self = slot.owner;
    slot.state = State::back;
    slot.status = transfer->status;
    slot.arrived_monotonic_ns = ns_since_epoch(std::chrono::steady_clock::now());
    slot.arrived_wall_ns = ns_since_epoch(std::chrono::system_clock::now());
    slot.offset = 0;
    slot.length = 0;
    // A transfer that failed, was cancelled or was cut by the unplug still reports the packets
    // that arrived before (actual_length): they are intact and belong to the stream. Every packet
    // begins with the chip's two status bytes: squeeze them out in place.
    std::uint8_t* data = slot.buffer.data();
    const auto got = static_cast<std::size_t>(
        std::clamp(transfer->actual_length, 0, static_cast<int>(slot.buffer.size())));
    for (std::size_t at = 0; at < got; at += self->packet_size_) {
        const std::size_t packet = std::min(self->packet_size_, got - at);
        if (packet > status_bytes) {
            std::memmove(data + slot.length, data + at + status_bytes, packet - status_bytes);
            slot.length += packet - status_bytes;
        }
    }
    self->completed_ = 1;
}

int UsbStream::submit_idle(ftdi_context* ftdi) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.state != State::idle) {
            continue;
        }
        libusb_fill_bulk_transfer(slot.transfer, ftdi->usb_dev,
                                  static_cast<unsigned char>(ftdi->out_ep), slot.buffer.data(),
                                  static_cast<int>(slot.buffer.size()), &UsbStream::on_complete,
                                  &slot, 0);
        const int rc = libusb_submit_transfer(slot.transfer);
        if (rc != 0) {
            return rc;
        }
        slot.state = State::in_flight;
        order_[(head_ + queued_) % order_.size()] = i;
        ++queued_;
    }
    return 0;
}

int UsbStream::handle_events(ftdi_context* ftdi, std::chrono::milliseconds wait) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    completed_ = 0;
    const int rc = libusb_handle_events_timeout_completed(ftdi->usb_ctx, &tv, &completed_);
    return rc == LIBUSB_ERROR_INTERRUPTED ? 0 : rc;
}

void UsbStream::pop_front() noexcept {
    front().state = State::idle;
    head_ = (head_ + 1) % order_.size();
    --queued_;
}

bool UsbStream::failed(const Slot& slot) noexcept {
    return slot.status != LIBUSB_TRANSFER_COMPLETED && slot.status != LIBUSB_TRANSFER_CANCELLED;
}

int UsbStream::take_queued(std::uint8_t* buffer, int size) noexcept {
    int copied = 0;
    while (copied < size && queued_ > 0 && front().state == State::back) {
        Slot& slot = front();
        if (slot.offset == slot.length) {
            // A failure is told after the bytes that came before it, by read().
            if (failed(slot)) {
                break;
            }
            pop_front();
            continue;
        }
        const std::size_t n =
            std::min(slot.length - slot.offset, static_cast<std::size_t>(size - copied));
        last_arrival_monotonic_ns_ = slot.arrived_monotonic_ns;
        last_arrival_wall_ns_ = slot.arrived_wall_ns;
        std::memcpy(buffer + copied, slot.buffer.data() + slot.offset, n);
        slot.offset += n;
        copied += static_cast<int>(n);
    }
    // Emptied transfers go back to the idle ones at once, unless a failure still has to be told.
    while (queued_ > 0 && front().state == State::back && front().offset == front().length &&
           !failed(front())) {
        pop_front();
    }
    return copied;
}

bool UsbStream::has_queued() const noexcept {
    // The same walk as take_queued: payload before the first failure that is still to be told.
    for (std::size_t k = 0; k < queued_; ++k) {
        const Slot& slot = slots_[order_[(head_ + k) % order_.size()]];
        if (slot.state != State::back) {
            return false;
        }
        if (slot.offset < slot.length) {
            return true;
        }
        if (failed(slot)) {
            return false;
        }
    }
    return false;
}

std::uint64_t UsbStream::discard() noexcept {
    std::uint64_t failures = 0;
    while (queued_ > 0 && front().state == State::back) {
        failures += failed(front()) ? 1 : 0;
        pop_front();
    }
    return failures;
}

void UsbStream::recover_from_stall(ftdi_context* ftdi) {
    // The endpoint halted at the stalled transfer: those queued behind it fail with it or wait
    // for ever. Cancel them, keep whatever they brought, and clear the halt once with nothing
    // in flight (the host controller resets the endpoint's data toggle then).
    quiesce(ftdi);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < queued_; ++k) {
        const std::size_t i = order_[(head_ + k) % order_.size()];
        Slot& slot = slots_[i];
        if (slot.offset == slot.length &&
            (slot.status == LIBUSB_TRANSFER_STALL || slot.status == LIBUSB_TRANSFER_CANCELLED)) {
            slot.state = State::idle;  // part of the same stall, or empty
            continue;
        }
        order_[(head_ + kept) % order_.size()] = i;
        ++kept;
    }
    queued_ = kept;
    libusb_clear_halt(ftdi->usb_dev, static_cast<unsigned char>(ftdi->out_ep));
}

int UsbStream::read(ftdi_context* ftdi, std::uint8_t* buffer, int size,
                    std::chrono::milliseconds wait) {
    if (ftdi->usb_dev == nullptr) {
        return ftdi_device_unavailable;
    }
    if (!allocate(ftdi)) {
        return LIBUSB_ERROR_NO_MEM;
    }
    drained_ = false;
    // A failed submission (the board is gone, most often) is told only once everything that
    // came back before it has been read: those bytes reached the host.
    const auto resubmit = [&] {
        if (submit_error_ == 0) {
            submit_error_ = submit_idle(ftdi);
        }
    };
    for (bool waited = false;; waited = true) {
        // What came back first goes first: payload, then the error of a transfer that failed.
        while (queued_ > 0 && front().state == State::back) {
            Slot& slot = front();
            if (slot.offset < slot.length) {
                const int n = take_queued(buffer, size);
                // Keep the bus busy before the caller works on what it got.
                resubmit();
                return n;
            }
            if (failed(slot)) {
                const int error = error_of(slot.status);
                pop_front();
                if (error == LIBUSB_ERROR_PIPE) {
                    recover_from_stall(ftdi);
                }
                // At once: while nothing is queued the chip has nowhere to put the board's bytes.
                resubmit();
                return error;
            }
            // A transfer that came back empty: cancelled, or the chip had nothing within its
            // latency timer (status bytes only).
            drained_ = drained_ || slot.status == LIBUSB_TRANSFER_COMPLETED;
            pop_front();
        }
        if (submit_error_ != 0 && queued_ == 0) {
            const int error = submit_error_;
            if (error != LIBUSB_ERROR_NO_DEVICE) {
                submit_error_ = 0;  // tried again at the next read
            }
            return error;
        }
        if (waited || drained_) {
            return 0;
        }
        resubmit();
        if (queued_ > 0) {
            if (const int rc = handle_events(ftdi, wait); rc < 0) {
                return rc;
            }
        }
    }
}

bool UsbStream::failure_next() const noexcept {
    for (std::size_t k = 0; k < queued_; ++k) {
        const Slot& slot = slots_[order_[(head_ + k) % order_.size()]];
        if (slot.state != State::back || slot.offset < slot.length) {
            return false;
        }
        if (failed(slot)) {
            return true;
        }
    }
    return false;
}

void UsbStream::quiesce(ftdi_context* ftdi) {
    bool any = false;
    for (Slot& slot : slots_) {
        if (slot.state == State::in_flight) {
            libusb_cancel_transfer(slot.transfer);
            any = true;
        }
    }
    while (any) {
        handle_events(ftdi, std::chrono::milliseconds(100));
        any = std::any_of(slots_.begin(), slots_.end(),
                          [](const Slot& s) { return s.state == State::in_flight; });
    }
}
