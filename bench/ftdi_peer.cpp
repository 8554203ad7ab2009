// The C++ peers of bench/peers.py: plain libftdi reads from an unthrottled simulated counter board,
// one thread, no Python. `loop` frames the stream (per-frame sync check and a 10-byte copy into a
// block of samples_count rows); `raw` only reads. Prints one JSON line with the figures.
//
//   ftdi_peer loop|raw SECONDS [READ_SIZE=49152] [SAMPLES_COUNT=4096] [CHUNKSIZE=0: libftdi's]
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libftdi1/ftdi.h>

#include "vusb/vusb.h"

namespace {

constexpr std::size_t frame_size = 12;
constexpr std::uint8_t sync0 = 0xF0;
constexpr std::uint8_t sync1 = 0x0F;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The counter board's frame k carries k in samples 0 (low 16 bits) and 1 (next 16 bits).
std::uint32_t counter_of(const std::uint8_t* frame) {
    return static_cast<std::uint32_t>(le16(frame + 2)) |
           (static_cast<std::uint32_t>(le16(frame + 4)) << 16);
}

bool counter_frame_ok(const std::uint8_t* frame, std::uint64_t k) {
    std::uint8_t want[frame_size];
    vusb_counter_frame(k, 0, want);
    return std::memcmp(frame, want, frame_size) == 0;
}

// The first offset in data[0, n) from which every whole frame starts with the sync pair and the
// counters run on; -1 when there is none (or too few bytes to tell).
long find_phase(const std::uint8_t* data, std::size_t n) {
    for (std::size_t off = 0; off < frame_size; ++off) {
        const std::size_t frames = n > off ? (n - off) / frame_size : 0;
        if (frames < 3)
            return -1;
        bool ok = true;
        const std::uint32_t first = counter_of(data + off);
        for (std::size_t f = 0; ok && f < frames; ++f) {
            const std::uint8_t* p = data + off + f * frame_size;
            ok = p[0] == sync0 && p[1] == sync1 && counter_of(p) == first + f;
        }
        if (ok)
            return static_cast<long>(off);
    }
    return -1;
}

struct Result {
    std::uint64_t bytes = 0;   // stream bytes read in the timed window
    std::uint64_t frames = 0;  // frames framed (loop) or spanned (raw)
    std::uint64_t bad = 0;     // frames lost, repeated or failing their check
    std::uint64_t reads = 0;
    std::uint64_t blocks = 0;
    double wall = 0.0;
    double cpu = 0.0;
    std::string error;
};

int fail(const char* what, ftdi_context* ftdi) {
    std::printf("{\"error\": \"%s: %s\"}\n", what, ftdi ? ftdi_get_error_string(ftdi) : "");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s loop|raw SECONDS [READ_SIZE] [SAMPLES_COUNT] [CHUNKSIZE]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const double seconds = std::atof(argv[2]);
    const int read_size = argc > 3 ? std::atoi(argv[3]) : 49152;
    const std::size_t samples_count = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4096;
    const int chunksize = argc > 5 ? std::atoi(argv[5]) : 0;
    if ((mode != "loop" && mode != "raw") || seconds <= 0 || read_size <= 0 || samples_count == 0) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    if (vusb_magic() != VUSB_MAGIC)
        return fail("libftdi is not bound to the virtual USB bus", nullptr);

    vusb_device* dev = vusb_device_new(VUSB_CHIP_FT2232H);
    vusb_device_set_string(dev, VUSB_STRING_MANUFACTURER, "KRV");
    vusb_device_set_string(dev, VUSB_STRING_PRODUCT, "PCB_QEL");
    vusb_device_set_string(dev, VUSB_STRING_SERIAL, "BENCH-CPP");
    vusb_device_attach(dev);

    ftdi_context* ftdi = ftdi_new();
    if (ftdi == nullptr)
        return fail("ftdi_new", nullptr);
    if (ftdi_set_interface(ftdi, INTERFACE_A) < 0 ||
        ftdi_usb_open_desc(ftdi, 0x0403, 0x6010, nullptr, "BENCH-CPP") < 0)
        return fail("open", ftdi);
    if (chunksize > 0 && ftdi_read_data_set_chunksize(ftdi, static_cast<unsigned>(chunksize)) < 0)
        return fail("chunksize", ftdi);
    if (ftdi_set_latency_timer(ftdi, 2) < 0 || ftdi_set_bitmode(ftdi, 0xFF, 0x40) < 0 ||
        ftdi_tcioflush(ftdi) < 0)
        return fail("configure", ftdi);

    std::vector<std::uint8_t> buf(static_cast<std::size_t>(read_size) + frame_size);
    std::vector<std::uint8_t> block(samples_count * 10);
    Result r;

    // Alignment first, outside the timed window: the board runs from where the purge left it.
    std::size_t carry = 0;  // bytes of a partial frame kept at buf[0, carry)
    std::uint64_t next_k = 0;
    {
        std::vector<std::uint8_t> head(4096);
        const int got = ftdi_read_data(ftdi, head.data(), static_cast<int>(head.size()));
        const long off = got > 0 ? find_phase(head.data(), static_cast<std::size_t>(got)) : -1;
        if (off < 0)
            return fail("no counter stream to align to", ftdi);
        const std::size_t whole = (static_cast<std::size_t>(got) - off) / frame_size;
        next_k = counter_of(head.data() + off) + whole;
        carry = static_cast<std::size_t>(got) - off - whole * frame_size;
        std::memcpy(buf.data(), head.data() + off + whole * frame_size, carry);
    }

    std::size_t row = 0;
    std::uint64_t block_first = next_k;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const int got = ftdi_read_data(ftdi, buf.data() + carry, read_size);
        if (got < 0) {
            r.error = ftdi_get_error_string(ftdi);
            break;
        }
        ++r.reads;
        r.bytes += static_cast<std::uint64_t>(got);
        const std::size_t have = carry + static_cast<std::size_t>(got);
        const std::size_t whole = have / frame_size;
        if (mode == "raw") {
            // One frame per read is checked, so a lost or repeated byte shows at the next read.
            if (whole > 0 && !counter_frame_ok(buf.data(), next_k))
                ++r.bad;
        } else {
            for (std::size_t f = 0; f < whole; ++f) {
                const std::uint8_t* p = buf.data() + f * frame_size;
                if (p[0] != sync0 || p[1] != sync1) {
                    ++r.bad;
                    continue;
                }
                std::memcpy(block.data() + row * 10, p + 2, 10);
                if (++row == samples_count) {
                    // The block is handed on: its first and last rows must be the frames expected.
                    const std::uint64_t last = block_first + samples_count - 1;
                    const auto k0 = static_cast<std::uint32_t>(le16(block.data())) |
                                    (static_cast<std::uint32_t>(le16(block.data() + 2)) << 16);
                    const std::uint8_t* lr = block.data() + (samples_count - 1) * 10;
                    const auto k1 = static_cast<std::uint32_t>(le16(lr)) |
                                    (static_cast<std::uint32_t>(le16(lr + 2)) << 16);
                    if (k0 != static_cast<std::uint32_t>(block_first) ||
                        k1 != static_cast<std::uint32_t>(last))
                        ++r.bad;
                    ++r.blocks;
                    row = 0;
                    block_first = last + 1;
                }
            }
        }
        r.frames += whole;
        next_k += whole;
        carry = have - whole * frame_size;
        std::memmove(buf.data(), buf.data() + whole * frame_size, carry);
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;

    ftdi_usb_close(ftdi);
    ftdi_free(ftdi);
    vusb_device_free(dev);
    std::printf(
        "{\"mode\": \"%s\", \"bytes\": %llu, \"frames\": %llu, \"bad\": %llu, \"reads\": %llu, "
        "\"blocks\": %llu, \"wall\": %.6f, \"cpu\": %.6f, \"error\": \"%s\"}\n",
        mode.c_str(), static_cast<unsigned long long>(r.bytes),
        static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.bad),
        static_cast<unsigned long long>(r.reads), static_cast<unsigned long long>(r.blocks), r.wall,
        r.cpu, r.error.c_str());
    return r.error.empty() ? 0 : 1;
}
