// Listing of the attached boards by their USB strings.
#include "enumeration.hpp"

#include <cstring>
#include <memory>

#include "ftdi_context.hpp"
#include "usb_strings.hpp"

namespace {

struct DeviceListFree {
    void operator()(ftdi_device_list* list) const noexcept { ftdi_list_free2(list); }
};

}  // namespace

std::vector<std::string> list_serial_numbers(const std::string& manufacturer,
                                             const std::string& description) {
    std::vector<std::string> serials;
    FtdiContext context;  // released on every way out, an exception included
    if (context.ctx == nullptr) {
        return serials;
    }
    ftdi_device_list* head = nullptr;
    if (ftdi_usb_find_all(context.ctx, &head, 0, 0) < 0) {
        return serials;
    }
    const std::unique_ptr<ftdi_device_list, DeviceListFree> devices(head);
    for (ftdi_device_list* entry = head; entry != nullptr; entry = entry->next) {
        UsbString maker{};
        UsbString product{};
        UsbString serial{};
        // A device that cannot be opened leaves the buffers cleared (or only the
        // strings read before the failure), so it does not match below.
        ftdi_usb_get_strings(context.ctx, entry->dev, maker.data(), static_cast<int>(maker.size()),
                             product.data(), static_cast<int>(product.size()), serial.data(),
                             static_cast<int>(serial.size()));
        if (!begins_with(maker, manufacturer) || !begins_with(product, description)) {
            continue;
        }
        serials.emplace_back(serial.data(), strnlen(serial.data(), serial.size()));
    }
    return serials;
}

std::vector<std::string> list_pcb_qel() {
    return list_serial_numbers("KRV", "PCB_QEL");
}
