// Devices described in the environment (PYKRV_VUSB_DEVICES), plugged in when the library loads:
// how a separate program (lsusb, a C tool, a pyusb script) gets simulated bridges without any
// control calls of its own.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "chips.hpp"
#include "vusb/vusb.h"

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        s.remove_prefix(at + 1);
    }
}

// One device: "CHIP[,key=value...]". Unknown chips or keys leave the device out (with a line on
// stderr), so that a typo is seen rather than silently changing the bus.
void add_device(std::string_view entry, std::vector<vusb_device*>& owned) {
    const auto fields = split(entry, ',');
    int chip = -1;
    for (const auto& m : vusb::chip_models()) {
        if (fields[0] == m.name)
            chip = m.id;
    }
    vusb_device* dev = chip >= 0 ? vusb_device_new(chip) : nullptr;
    if (dev == nullptr) {
        std::fprintf(stderr, "vusb: PYKRV_VUSB_DEVICES: unknown chip '%.*s'\n",
                     static_cast<int>(fields[0].size()), fields[0].data());
        return;
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const auto eq = fields[i].find('=');
        const std::string key(fields[i].substr(0, eq));
        const std::string value(eq == std::string_view::npos ? "" : fields[i].substr(eq + 1));
        int r = 0;
        if (key == "serial") {
            r = vusb_device_set_string(dev, VUSB_STRING_SERIAL, value.c_str());
        } else if (key == "manufacturer") {
            r = vusb_device_set_string(dev, VUSB_STRING_MANUFACTURER, value.c_str());
        } else if (key == "product") {
            r = vusb_device_set_string(dev, VUSB_STRING_PRODUCT, value.c_str());
        } else if (key == "board" && value == "signal") {
            r = vusb_board_signal(dev);
        } else if (key == "board" && value == "none") {
            r = vusb_board_none(dev);
        } else if (key == "board" && value == "counter") {
            r = vusb_board_counter(dev, 0);
        } else if (key == "rate") {
            r = vusb_board_set_rate(dev, std::strtod(value.c_str(), nullptr));
        } else if (key == "overrun") {
            r = vusb_board_set_overrun(dev, value == "1" ? 1 : 0);
        } else if (key == "timing" && (value == "usb2" || value == "instant")) {
            r = vusb_device_set_timing(dev,
                                       value == "usb2" ? VUSB_TIMING_USB2_HS : VUSB_TIMING_INSTANT);
        } else if (key == "bus") {
            r = vusb_device_set_location(
                dev, static_cast<std::uint8_t>(std::strtoul(value.c_str(), nullptr, 10)), 0);
        } else {
            r = -1;
        }
        if (r != 0) {
            std::fprintf(stderr, "vusb: PYKRV_VUSB_DEVICES: cannot apply '%s'\n",
                         std::string(fields[i]).c_str());
            vusb_device_free(dev);
            return;
        }
    }
    vusb_device_attach(dev);
    owned.push_back(dev);
}

// The devices live as long as the process: nothing else holds their control handles.
[[gnu::constructor]] void plug_from_environment() {
    // Runs once while the library loads, before any call into it.
    const char* env = std::getenv("PYKRV_VUSB_DEVICES");  // NOLINT(concurrency-mt-unsafe)
    if (env == nullptr || *env == '\0')
        return;
    static auto* owned = new std::vector<vusb_device*>();
    for (const auto entry : split(env, ';')) {
        if (!entry.empty())
            add_device(entry, *owned);
    }
}

}  // namespace
