// The table of emulated bridge chips. Adding a chip is adding a row here (and its enum value in
// vusb.h).
#include "chips.hpp"

#include "vusb/vusb.h"

namespace vusb {
namespace {

// in_buffer: 4 KiB per channel (FT2232H) and 1 KiB (FT232H), as FTDI's datasheets and pyftdi's
// FIFO_SIZES give them. sync_buffer: in synchronous FIFO mode the IN side uses 2 x 512-byte
// buffers (FTDI AN_130), each packet 2 status + 510 data bytes. packet_ns: fitted to libftdi's
// published synchronous read rates, see docs/vusb-timing.md.
constexpr ChipModel models[] = {
    {VUSB_CHIP_FT2232H, "FT2232H", 0x0403, 0x6010, 0x0700, 2, 4096, 2 * 510, 11300},
    {VUSB_CHIP_FT232H, "FT232H", 0x0403, 0x6014, 0x0900, 1, 1024, 2 * 510, 11300},
};

}  // namespace

std::span<const ChipModel> chip_models() {
    return models;
}

const ChipModel* chip_model(int id) {
    for (const auto& m : models) {
        if (m.id == id)
            return &m;
    }
    return nullptr;
}

}  // namespace vusb
