// Descriptors of the emulated bridges and of the root hub: built once as bytes, so that
// GET_DESCRIPTOR and libusb's parsed structs can never disagree.
#include "descriptors.hpp"

#include <cstdlib>
#include <cstring>

#include "device.hpp"

namespace vusb {
namespace {

// Appends x little-endian, low byte first, as every multi-byte USB descriptor field is laid out:
// 0x0200 becomes 00 02.
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// Reads back a little-endian 16-bit field written by put16, for example bytes 6b 1d give 0x1d6b.
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

// Builds the standard 18-byte device descriptor. parse_device reads it at fixed offsets, so field
// order and sizes must stay in step with that function.
std::vector<std::uint8_t> device_descriptor(const Device& d) {
    std::vector<std::uint8_t> v{LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
    // bcdUSB 2.00, matching the high-speed packet sizes in config_descriptor.
    put16(v, 0x0200);
    v.insert(v.end(), {0x00, 0x00, 0x00, 64});  // class per interface, EP0 64 bytes
    put16(v, d.vid);
    put16(v, d.pid);
    put16(v, d.bcd);
    // A string index is 1, 2 or 3 only when the device has that string, and 0 otherwise.
    // string_descriptor stalls any index the device lacks, so a host never follows a dangling
    // index.
    v.push_back(d.string_present[1] ? 1 : 0);
    v.push_back(d.string_present[2] ? 2 : 0);
    v.push_back(d.string_present[3] ? 3 : 0);
    v.push_back(1);
    return v;
}

// wTotalLength counts the header and, per channel, one interface and two endpoints. For two
// channels: 9 + 2 * (9 + 2 * 7) = 55 bytes. The two-byte length field limits how many channels
// fit.
std::vector<std::uint8_t> config_descriptor(const Device& d, bool full_speed) {
    const int n = d.channels;
    std::vector<std::uint8_t> v{LIBUSB_DT_CONFIG_SIZE,
                                full_speed ? std::uint8_t{0x07} : std::uint8_t{LIBUSB_DT_CONFIG}};
    put16(v, static_cast<std::uint16_t>(LIBUSB_DT_CONFIG_SIZE + n * (LIBUSB_DT_INTERFACE_SIZE +
                                                                     2 * LIBUSB_DT_ENDPOINT_SIZE)));
    // One configuration, value 1, no string, bus-powered (0x80), 100 mA (50 x 2 mA).
    v.insert(v.end(), {static_cast<std::uint8_t>(n), 1, 0, 0x80, 50});
    // Interface i gets IN endpoint 0x81 + 2i and OUT endpoint 0x02 + 2i, so interface 1 has 0x83
    // and 0x04. Device::endpoint_channel maps addresses back with (number - 1) / 2, so both
    // formulas must change together.
    for (int i = 0; i < n; ++i) {
        // Vendor-specific interface i, alternate setting 0, two bulk endpoints, the product
        // string as its name.
        v.insert(v.end(),
                 {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, static_cast<std::uint8_t>(i), 0, 2,
                  0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(d.string_present[2] ? 2 : 0)});
        // The IN endpoint first: libftdi takes its max packet size from endpoint[0].
        for (const std::uint8_t address :
             {static_cast<std::uint8_t>(0x81 + 2 * i), static_cast<std::uint8_t>(0x02 + 2 * i)}) {
            // Each endpoint is bulk. Its wMaxPacketSize follows below, then bInterval 0.
            v.insert(v.end(), {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, address,
                               LIBUSB_TRANSFER_TYPE_BULK});
            put16(v, full_speed ? 64 : static_cast<std::uint16_t>(packet_size));
            v.push_back(0);
        }
    }
    return v;
}

// Ten-byte qualifier: type 0x06, bcdUSB 2.00, class fields zero, EP0 64, one other-speed
// configuration, and the reserved byte 0.
std::vector<std::uint8_t> device_qualifier(const Device&) {
    // What the device would be at full speed: same class fields, EP0 64, one configuration.
    std::vector<std::uint8_t> v{10, 0x06};
    put16(v, 0x0200);
    v.insert(v.end(), {0x00, 0x00, 0x00, 64, 1, 0});
    return v;
}

std::vector<std::uint8_t> hub_device_descriptor() {
    // The Linux root hub of a USB 2.0 controller: 1d6b:0002, hub class, single TT.
    std::vector<std::uint8_t> v{LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
    put16(v, 0x0200);
    v.insert(v.end(), {LIBUSB_CLASS_HUB, 0x00, 0x01, 64});
    put16(v, 0x1d6b);
    put16(v, 0x0002);
    // bcdDevice 1.00. The three string indices after it are 0, so the hub has no strings.
    put16(v, 0x0100);
    v.insert(v.end(), {0, 0, 0, 1});
    return v;
}

// wTotalLength = 9 + 9 + 7 = 25: one configuration, one interface and its single endpoint.
std::vector<std::uint8_t> hub_config_descriptor() {
    std::vector<std::uint8_t> v{LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG};
    put16(v, LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + LIBUSB_DT_ENDPOINT_SIZE);
    v.insert(v.end(), {1, 1, 0, 0xE0, 0});  // self-powered, remote wake-up
    v.insert(v.end(),
             {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, 0, 0, 1, LIBUSB_CLASS_HUB, 0, 0, 0});
    // Status-change endpoint: interrupt IN, 4 bytes, every 2^(12-1) microframes.
    v.insert(v.end(), {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x81,
                       LIBUSB_TRANSFER_TYPE_INTERRUPT, 4, 0, 12});
    return v;
}

// Precondition: raw holds at least 18 bytes in the layout device_descriptor writes.
// Device::fill_device_descriptor uses this, so libusb's struct and GET_DESCRIPTOR give the same
// bytes.
void parse_device(const std::vector<std::uint8_t>& raw, libusb_device_descriptor* d) {
    const std::uint8_t* p = raw.data();
    d->bLength = p[0];
    d->bDescriptorType = p[1];
    d->bcdUSB = get16(p + 2);
    d->bDeviceClass = p[4];
    d->bDeviceSubClass = p[5];
    d->bDeviceProtocol = p[6];
    d->bMaxPacketSize0 = p[7];
    d->idVendor = get16(p + 8);
    d->idProduct = get16(p + 10);
    d->bcdDevice = get16(p + 12);
    d->iManufacturer = p[14];
    d->iProduct = p[15];
    d->iSerialNumber = p[16];
    d->bNumConfigurations = p[17];
}

// Walks raw as a chain of descriptors, each advancing by its own length byte. raw must therefore
// be a well-formed block like those config_descriptor and hub_config_descriptor build. Returns 0,
// or LIBUSB_ERROR_NO_MEM if the allocation fails.
int parse_config(const std::vector<std::uint8_t>& raw, libusb_config_descriptor** config) {
    // Count first, then lay everything out in one block: config, interfaces, alternate
    // settings (one per interface), endpoints.
    std::size_t interfaces = 0;
    std::size_t endpoints = 0;
    for (std::size_t off = raw[0]; off + 1 < raw.size(); off += raw[off]) {
        interfaces += raw[off + 1] == LIBUSB_DT_INTERFACE;
        endpoints += raw[off + 1] == LIBUSB_DT_ENDPOINT;
    }
    // For two interfaces and four endpoints: one config struct, 2 interface structs, 2 interface
    // descriptors and 4 endpoint descriptors.
    const std::size_t size =
        sizeof(libusb_config_descriptor) +
        interfaces * (sizeof(libusb_interface) + sizeof(libusb_interface_descriptor)) +
        endpoints * sizeof(libusb_endpoint_descriptor);
    // calloc zeroes every field not set below, such as the extra-descriptor pointers and lengths,
    // so they read as null and 0.
    auto* mem = static_cast<unsigned char*>(std::calloc(1, size));
    if (mem == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    // The four arrays are placed back to back in the block, in the order the size was summed.
    auto* cfg = reinterpret_cast<libusb_config_descriptor*>(mem);
    auto* ifs = reinterpret_cast<libusb_interface*>(cfg + 1);
    auto* alts = reinterpret_cast<libusb_interface_descriptor*>(ifs + interfaces);
    auto* eps = reinterpret_cast<libusb_endpoint_descriptor*>(alts + interfaces);
    const std::uint8_t* p = raw.data();
    cfg->bLength = p[0];
    // Stored as a plain configuration whatever byte 1 holds, so an other-speed block (type 0x07)
    // parses as an ordinary configuration.
    cfg->bDescriptorType = LIBUSB_DT_CONFIG;
    cfg->wTotalLength = get16(p + 2);
    cfg->bNumInterfaces = p[4];
    cfg->bConfigurationValue = p[5];
    cfg->iConfiguration = p[6];
    cfg->bmAttributes = p[7];
    cfg->MaxPower = p[8];
    cfg->interface = ifs;
    // Stays null until the first interface is seen, so endpoints that come before any interface
    // are skipped.
    libusb_interface_descriptor* alt = nullptr;
    std::size_t ai = 0;
    std::size_t ei = 0;
    for (std::size_t off = raw[0]; off + 1 < raw.size(); off += raw[off]) {
        const std::uint8_t* q = p + off;
        if (q[1] == LIBUSB_DT_INTERFACE) {
            alt = &alts[ai];
            ifs[ai].altsetting = alt;
            ifs[ai].num_altsetting = 1;
            ++ai;
            alt->bLength = q[0];
            alt->bDescriptorType = q[1];
            alt->bInterfaceNumber = q[2];
            alt->bAlternateSetting = q[3];
            alt->bNumEndpoints = q[4];
            alt->bInterfaceClass = q[5];
            alt->bInterfaceSubClass = q[6];
            alt->bInterfaceProtocol = q[7];
            alt->iInterface = q[8];
            // The interface's endpoints are filled next, one after another from eps[ei], so each
            // interface owns a contiguous run.
            alt->endpoint = &eps[ei];
        } else if (q[1] == LIBUSB_DT_ENDPOINT && alt != nullptr) {
            auto& ep = eps[ei++];
            ep.bLength = q[0];
            ep.bDescriptorType = q[1];
            ep.bEndpointAddress = q[2];
            ep.bmAttributes = q[3];
            ep.wMaxPacketSize = get16(q + 4);
            ep.bInterval = q[6];
        }
    }
    *config = cfg;
    return 0;
}

}  // namespace vusb
