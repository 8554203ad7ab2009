// The fixed-size text buffers that USB strings are read into, and how they are matched.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

// libusb delivers at most 127 characters and a terminating zero.
inline constexpr std::size_t usb_string_size = 128;
using UsbString = std::array<char, usb_string_size>;

// A wanted text matches a device string that begins with it: only as many bytes
// as the wanted text has (capped at the buffer size) are compared, case-sensitive.
// An empty wanted text matches anything.
inline bool begins_with(const UsbString& device, const std::string& wanted) {
    const std::size_t n = std::min(wanted.size(), usb_string_size);
    return std::memcmp(device.data(), wanted.data(), n) == 0;
}
