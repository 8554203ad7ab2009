// Throughput of the whole acquisition core on an unthrottled emulated board: reader thread, frame
// assembly, block pool and a consumer.
#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "py_pcb_qel.hpp"
#include "vusb/vusb.h"

namespace {

using namespace std::chrono_literals;

// Arg: samples_count. One iteration takes one block, checks one sample per block (so the
// consumer touches the data as the Python side does when copying) and gives it back.
void BM_CoreStream(benchmark::State& state) {
    if (vusb_magic() != VUSB_MAGIC) {
        state.SkipWithError("libftdi is not bound to the virtual USB bus");
        return;
    }
    const auto samples_count = static_cast<std::size_t>(state.range(0));
    vusb_device* dev = vusb_device_new(VUSB_CHIP_FT2232H);
    vusb_device_set_string(dev, VUSB_STRING_MANUFACTURER, "KRV");
    vusb_device_set_string(dev, VUSB_STRING_PRODUCT, "PCB_QEL");
    vusb_device_set_string(dev, VUSB_STRING_SERIAL, "BENCH");
    vusb_device_attach(dev);
    std::uint64_t rows = 0;
    std::uint64_t expected_frame = 0;
    {
        py_PCB_QEL board("BENCH", samples_count, 2);
        if (!board.opened()) {
            state.SkipWithError("cannot open the emulated board");
        } else {
            board.start();
            for (auto _ : state) {
                BlockHandle handle = board.take_block(10s);
                if (!handle.block || handle.block->filled != samples_count) {
                    state.SkipWithError("no full block from an unthrottled board");
                    break;
                }
                // Counter board: sample 0 of row 0 is the frame number's low 16 bits.
                if (handle.block->data[0] != static_cast<std::uint16_t>(expected_frame)) {
                    state.SkipWithError("the stream lost or repeated frames");
                    break;
                }
                expected_frame += samples_count;
                rows += handle.block->filled;
            }
            board.stop();
        }
    }
    vusb_device_free(dev);
    state.SetBytesProcessed(static_cast<std::int64_t>(rows * py_PCB_QEL::frame_size));
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

BENCHMARK(BM_CoreStream)
    ->Arg(4096)
    ->Arg(1024)
    ->Arg(16384)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
