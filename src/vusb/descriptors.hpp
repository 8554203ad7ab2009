// Standard descriptors of the emulated bridges and of the bus's root hub, in wire format, and their
// parsing into libusb's structs.
#pragma once

#include <cstdint>
#include <vector>

#include <libusb.h>

namespace vusb {

class Device;

// Wire-format descriptors. Caller holds the device's mutex where a Device is passed.
std::vector<std::uint8_t> device_descriptor(const Device& d);
// The configuration with its interfaces and endpoints; `full_speed` gives the other-speed one
// (64-byte bulk packets, descriptor type OTHER_SPEED_CONFIGURATION).
std::vector<std::uint8_t> config_descriptor(const Device& d, bool full_speed = false);
std::vector<std::uint8_t> device_qualifier(const Device& d);
std::vector<std::uint8_t> hub_device_descriptor();
std::vector<std::uint8_t> hub_config_descriptor();

// Fills libusb's struct from a wire-format device descriptor.
void parse_device(const std::vector<std::uint8_t>& raw, libusb_device_descriptor* out);
// Builds libusb's deep configuration struct (one allocation, freed by
// libusb_free_config_descriptor) from a wire-format configuration.
int parse_config(const std::vector<std::uint8_t>& raw, libusb_config_descriptor** config);

}  // namespace vusb
