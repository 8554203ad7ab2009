// Sole owner of one libftdi context; every libftdi call on a board goes through it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <ftdi.h>

// Owns one `ftdi_context` (created by ftdi_new, released by ftdi_usb_close +
// ftdi_free) and records whether `open` configured a board. Move-only.
// Every libftdi call passes a guard that throws instead of handing libftdi a
// null context. libftdi results are returned unchanged, never thrown.
// Thread contract: none of its own. libftdi keeps read-buffer state in the
// context without a lock, so the owner must serialise calls on one object.
class FtdiContext {
public:
    FtdiContext() noexcept;
    ~FtdiContext();

    FtdiContext(FtdiContext&& other) noexcept;
    FtdiContext& operator=(FtdiContext&& other) noexcept;
    FtdiContext(const FtdiContext&) = delete;
    FtdiContext& operator=(const FtdiContext&) = delete;

    // Opens the first device of libftdi's default VID/PID set whose serial
    // number begins with `serial_number` (empty matches any), selects the
    // interface and sets the bit mode. Returns `opened`, or false when the
    // devices cannot be listed (then `opened` is left as it was).
    bool open(const std::string& serial_number, ftdi_interface interface, std::uint8_t mode,
              std::uint8_t bit_mask);

    int set_latency_timer(std::uint8_t latency_ms);
    // Purges the chip's transmit FIFO, then its receive FIFO and libftdi's read buffer.
    int flush();
    int read_data(std::uint8_t* buffer, int size);

    // Throws instead of letting a null context reach libftdi.
    void guard() const {
        if (ctx == nullptr) {
            throw std::runtime_error("Can't call libftdi function, ctx handle is null");
        }
    }

    // Runs `fn(ctx, args...)` after the guard.
    template <class Fn, class... Args>
    auto call(Fn&& fn, Args&&... args) const {
        guard();
        return std::forward<Fn>(fn)(ctx, std::forward<Args>(args)...);
    }

    ftdi_context* ctx = nullptr;
    bool opened = false;

private:
    void release() noexcept;
};
