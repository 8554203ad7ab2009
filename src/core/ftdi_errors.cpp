// Texts for libftdi's negative results, for error messages.
#include "ftdi_errors.hpp"

#include <fmt/format.h>
#include <libusb.h>

// Looks up a fixed meaning for the code and formats it after the number, so callers get one string
// holding both the raw value and its text; the stream's messages embed it after "reading it
// gives".
std::string describe_read_error(int code) {
    const char* meaning = "unknown error";
    switch (code) {
        // Every case value must differ, or the switch does not compile, so libftdi's own code has
        // to stay clear of each libusb code listed below.
        case ftdi_device_unavailable:
            meaning = "USB device unavailable";
            break;
        case LIBUSB_ERROR_IO:
            meaning = "LIBUSB_ERROR_IO: input/output error";
            break;
        case LIBUSB_ERROR_INVALID_PARAM:
            meaning = "LIBUSB_ERROR_INVALID_PARAM: invalid parameter";
            break;
        case LIBUSB_ERROR_ACCESS:
            meaning = "LIBUSB_ERROR_ACCESS: access denied";
            break;
        case LIBUSB_ERROR_NO_DEVICE:
            meaning = "LIBUSB_ERROR_NO_DEVICE: device disconnected";
            break;
        case LIBUSB_ERROR_NOT_FOUND:
            meaning = "LIBUSB_ERROR_NOT_FOUND: entity not found";
            break;
        case LIBUSB_ERROR_BUSY:
            meaning = "LIBUSB_ERROR_BUSY: resource busy";
            break;
        case LIBUSB_ERROR_TIMEOUT:
            meaning = "LIBUSB_ERROR_TIMEOUT: operation timed out";
            break;
        case LIBUSB_ERROR_OVERFLOW:
            meaning = "LIBUSB_ERROR_OVERFLOW: overflow";
            break;
        case LIBUSB_ERROR_PIPE:
            meaning = "LIBUSB_ERROR_PIPE: endpoint stalled";
            break;
        case LIBUSB_ERROR_INTERRUPTED:
            meaning = "LIBUSB_ERROR_INTERRUPTED: system call interrupted";
            break;
        case LIBUSB_ERROR_NO_MEM:
            meaning = "LIBUSB_ERROR_NO_MEM: insufficient memory";
            break;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            meaning = "LIBUSB_ERROR_NOT_SUPPORTED: operation not supported";
            break;
        // Any other value, including LIBUSB_ERROR_OTHER, zero or a positive count, keeps "unknown
        // error".
        default:
            break;
    }
    // For example, -7 gives "-7 (LIBUSB_ERROR_TIMEOUT: operation timed out)" and -666 gives "-666
    // (USB device unavailable)".
    return fmt::format("{} ({})", code, meaning);
}
