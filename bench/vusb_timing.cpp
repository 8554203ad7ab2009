// The yardstick of the virtual bus's USB 2.0 timing model: what libftdi's synchronous reads and
// ftdi_readstream deliver from a board at the bridge's rate (a waiting board: MB/s on the bus
// clock; a free-running one: bytes lost), the calibration against published libftdi rates, and
// the process CPU the emulator costs at 40 MB/s with either timing.
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <ftdi.h>

#include "vusb/vusb.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double bridge_rate = 40e6;  // bytes/s, the bridge's synchronous FIFO rate
constexpr auto window = std::chrono::milliseconds(300);  // real time per measurement

bool emulator_bound() {
    Dl_info a{}, b{};
    return dladdr(dlsym(RTLD_DEFAULT, "libusb_init"), &a) != 0 &&
           dladdr(reinterpret_cast<void*>(&vusb_magic), &b) != 0 &&
           std::strcmp(a.dli_fname, b.dli_fname) == 0;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// An emulated FT2232H with a counter board, opened by libftdi in synchronous FIFO mode.
struct Bridge {
    vusb_device* dev = nullptr;
    ftdi_context* f = nullptr;

    // rate: board bytes/s (0 = as fast as the chip takes them).
    Bridge(double rate, bool overrun, int timing, int chunk) {
        dev = vusb_device_new(VUSB_CHIP_FT2232H);
        vusb_device_set_string(dev, VUSB_STRING_SERIAL, "YARDSTICK");
        vusb_board_set_rate(dev, rate / 12.0);
        vusb_board_set_overrun(dev, overrun ? 1 : 0);
        vusb_device_set_timing(dev, timing);
        vusb_device_attach(dev);
        f = ftdi_new();
        if (ftdi_usb_open_desc(f, 0x0403, 0x6010, nullptr, "YARDSTICK") != 0 ||
            ftdi_set_latency_timer(f, 2) != 0 || ftdi_set_bitmode(f, 0xFF, BITMODE_SYNCFF) != 0 ||
            ftdi_read_data_set_chunksize(f, static_cast<unsigned>(chunk)) != 0) {
            ftdi_free(f);
            f = nullptr;
        }
        vusb_device_reset_counters(dev);
    }
    ~Bridge() {
        ftdi_free(f);
        vusb_device_free(dev);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
};

vusb_counters snapshot(vusb_device* dev) {
    vusb_counters c{};
    vusb_device_counters(dev, &c, sizeof c);
    return c;
}

// Figures between two counter snapshots `from` and `to`, over the real time [from_real, to_real].
void report(benchmark::State& state, const vusb_counters& from, const vusb_counters& to,
            Clock::time_point from_real, Clock::time_point to_real, double cpu) {
    const double wall = std::chrono::duration<double>(to_real - from_real).count();
    const double bus = to.timing == VUSB_TIMING_USB2_HS
                           ? static_cast<double>(to.bus_ns - from.bus_ns) * 1e-9
                           : wall;
    const double delivered = static_cast<double>(to.bytes_delivered - from.bytes_delivered);
    const double written = static_cast<double>(to.board_bytes - from.board_bytes);
    state.counters["MB/s"] = delivered / bus / 1e6;
    state.counters["MiB/s"] = delivered / bus / (1024.0 * 1024.0);
    state.counters["lost%"] =
        written == 0 ? 0.0 : 100.0 * static_cast<double>(to.bytes_lost - from.bytes_lost) / written;
    state.counters["cpu%"] = 100.0 * cpu / wall;
    state.counters["bus/real"] = bus / wall;
}

// Args: chunk (libftdi's read chunk = USB transfer size), board rate in bytes/s (0: as fast as
// the chip takes them), overrun (1: free-running board), timing.
void BM_SyncRead(benchmark::State& state) {
    if (!emulator_bound()) {
        state.SkipWithError("libftdi is not bound to the emulator");
        return;
    }
    const int chunk = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Bridge b(static_cast<double>(state.range(1)), state.range(2) != 0,
                 static_cast<int>(state.range(3)), chunk);
        if (b.f == nullptr) {
            state.SkipWithError("cannot open the emulated bridge");
            return;
        }
        // One transfer's payload per call (libftdi clamps the chunk to 16 KiB on Linux).
        const int size = std::min(chunk, 16384) / 512 * 510;
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
        // From the first transfer on: the chip's buffer filled while the bridge was opened.
        ftdi_read_data(b.f, buf.data(), size);
        const vusb_counters from = snapshot(b.dev);
        const auto start = Clock::now();
        const double cpu0 = cpu_seconds();
        while (Clock::now() - start < window) {
            if (ftdi_read_data(b.f, buf.data(), size) < 0) {
                state.SkipWithError("read failed");
                return;
            }
        }
        const double cpu = cpu_seconds() - cpu0;
        report(state, from, snapshot(b.dev), start, Clock::now(), cpu);
    }
}

// The stream's figures run from the first packet to the callback's request to stop (not
// readstream's set-up, nor the drain of the transfers in flight).
struct StreamState {
    vusb_device* dev = nullptr;
    std::uint64_t calls = 0;
    bool stop = false;
    Clock::time_point start{}, stopped{};
    double cpu0 = 0, cpu = 0;
    vusb_counters at_start{}, at_stop{};
};

int stream_cb(uint8_t*, int, FTDIProgressInfo*, void* user) {
    auto* s = static_cast<StreamState*>(user);
    if (s->stop)
        return 1;
    if (s->calls++ == 0) {
        s->at_start = snapshot(s->dev);
        s->start = Clock::now();
        s->cpu0 = cpu_seconds();
    } else if (s->calls % 256 == 0 && Clock::now() - s->start >= window) {
        s->stop = true;
        s->stopped = Clock::now();
        s->cpu = cpu_seconds() - s->cpu0;
        s->at_stop = snapshot(s->dev);
        return 1;
    }
    return 0;
}

// Args: packets per transfer, transfers in flight, board rate, overrun, timing.
void BM_Readstream(benchmark::State& state) {
    if (!emulator_bound()) {
        state.SkipWithError("libftdi is not bound to the emulator");
        return;
    }
    for (auto _ : state) {
        Bridge b(static_cast<double>(state.range(2)), state.range(3) != 0,
                 static_cast<int>(state.range(4)), 4096);
        if (b.f == nullptr) {
            state.SkipWithError("cannot open the emulated bridge");
            return;
        }
        StreamState s;
        s.dev = b.dev;
        const int r = ftdi_readstream(b.f, stream_cb, &s, static_cast<int>(state.range(0)),
                                      static_cast<int>(state.range(1)));
        const auto end = Clock::now();
        if (r < 0) {
            state.SkipWithError("ftdi_readstream failed");
            return;
        }
        report(state, s.at_start, s.at_stop, s.start, s.stopped, s.cpu);
        // From the callback's request to stop to ftdi_readstream's return: the transfers in
        // flight complete first.
        state.counters["stop_ms"] =
            std::chrono::duration<double, std::milli>(end - s.stopped).count();
    }
}

constexpr int instant = VUSB_TIMING_INSTANT;
constexpr int usb2 = VUSB_TIMING_USB2_HS;
constexpr auto rate40 = static_cast<std::int64_t>(bridge_rate);

// Calibration: a board that waits and is never the limit, as in the published measurements.
BENCHMARK(BM_SyncRead)
    ->Name("calibration/SyncRead")
    ->ArgNames({"chunk", "rate", "overrun", "timing"})
    ->Args({4096, 0, 0, usb2})
    ->Args({16384, 0, 0, usb2})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The yardstick at 40 MB/s: a waiting board (MB/s) and a free-running one (lost%).
BENCHMARK(BM_SyncRead)
    ->Name("yardstick/SyncRead")
    ->ArgNames({"chunk", "rate", "overrun", "timing"})
    ->ArgsProduct({{4096, 16384, 65536}, {rate40}, {0, 1}, {usb2}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Readstream)
    ->Name("yardstick/Readstream")
    ->ArgNames({"packets", "transfers", "rate", "overrun", "timing"})
    ->ArgsProduct({{8}, {256}, {rate40}, {0, 1}, {usb2}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The emulator's cost at 40 MB/s: the board paced on the real clock (instant) or on the bus.
BENCHMARK(BM_SyncRead)
    ->Name("cost/SyncRead")
    ->ArgNames({"chunk", "rate", "overrun", "timing"})
    ->ArgsProduct({{16384}, {rate40}, {0}, {instant, usb2}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
