// Throughput of libftdi's ftdi_read_data on an unthrottled emulated board: the cost the virtual USB
// bus adds under the code it tests.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <ftdi.h>

#include "vusb/vusb.h"

namespace {

// True only when dladdr resolves the globally visible libusb_init and vusb_magic to the same
// shared object file, so libftdi's USB calls land in the emulator; it is false if either lookup
// fails.
bool emulator_bound() {
    Dl_info a{}, b{};
    return dladdr(dlsym(RTLD_DEFAULT, "libusb_init"), &a) != 0 &&
           dladdr(reinterpret_cast<void*>(&vusb_magic), &b) != 0 &&
           std::strcmp(a.dli_fname, b.dli_fname) == 0;
}

// Args: bytes per ftdi_read_data call, libftdi read chunk size (USB transfer length).
void BM_FtdiReadData(benchmark::State& state) {
    if (!emulator_bound()) {
        state.SkipWithError("libftdi is not bound to the emulator");
        return;
    }
    const int size = static_cast<int>(state.range(0));
    const int chunk = static_cast<int>(state.range(1));
    // The device is attached before ftdi_usb_open_desc so the open can find it by serial "BENCH".
    vusb_device* dev = vusb_device_new(VUSB_CHIP_FT2232H);
    vusb_device_set_string(dev, VUSB_STRING_SERIAL, "BENCH");
    vusb_device_attach(dev);
    ftdi_context* f = ftdi_new();
    if (ftdi_usb_open_desc(f, 0x0403, 0x6010, nullptr, "BENCH") != 0 ||
        ftdi_set_bitmode(f, 0xFF, BITMODE_SYNCFF) != 0 ||
        ftdi_read_data_set_chunksize(f, static_cast<unsigned>(chunk)) != 0) {
        state.SkipWithError("cannot open the emulated board");
    } else {
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
        for (auto _ : state) {
            // Any count other than `size` ends the run, since an unthrottled board should always
            // fill the request.
            if (ftdi_read_data(f, buf.data(), size) != size) {
                state.SkipWithError("short read from an unthrottled board");
                break;
            }
            benchmark::DoNotOptimize(buf.data());
        }
        // For example, 1000 iterations of 4080 bytes report 4,080,000 bytes.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    }
    // Runs on both paths; the libftdi context is freed before the emulated device.
    ftdi_free(f);
    vusb_device_free(dev);
}

// 4080 is 4096 / 512 * 510, one 4096-byte transfer's payload, as BM_SyncRead computes it.
BENCHMARK(BM_FtdiReadData)
    ->Args({4080, 4096})
    ->Args({48 * 1024, 4096})
    ->Args({48 * 1024, 16384})
    ->Args({1 << 20, 16384});

}  // namespace

BENCHMARK_MAIN();
