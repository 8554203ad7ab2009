// The emulated bridge chips as data: one row per model, read by the device model, the control API
// and (through vusb_chip_info_get) the Python wrapper.
#pragma once

#include <cstdint>
#include <span>

namespace vusb {

// Facts of one chip model. Plain data, immutable, shared by every device of that model.
struct ChipModel {
    int id;  // enum vusb_chip
    const char* name;
    std::uint16_t vid;
    std::uint16_t pid;
    std::uint16_t bcd_device;  // libftdi tells the chip type from this alone
    int interfaces;
    std::uint32_t in_buffer;    // nominal chip->host buffer per channel (bytes)
    std::uint32_t sync_buffer;  // data bytes the IN side holds in synchronous FIFO mode
    // USB 2.0 timing model (see docs/vusb-timing.md): least time between two bulk IN packets of
    // this chip, in ns.
    std::uint32_t packet_ns;
};

// Every chip the bus can emulate; the index is the vusb_chip value.
std::span<const ChipModel> chip_models();
// The row of `id`, or nullptr.
const ChipModel* chip_model(int id);

}  // namespace vusb
