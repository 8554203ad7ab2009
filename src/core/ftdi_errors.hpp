// Texts for libftdi's negative results, for error messages.
#pragma once

#include <string>

// libftdi code of ftdi_read_data and friends for a context without an open device.
inline constexpr int ftdi_device_unavailable = -666;

// "<code> (<meaning>)" for a negative result of ftdi_read_data: libftdi's own
// -666, or the libusb error code that libftdi passes on unchanged.
std::string describe_read_error(int code);
