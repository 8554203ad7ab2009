// Cost of frame assembly per frame: the sync checks of each frame and its successor, the payload
// copy, and the buffer handling.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "frame_assembler.hpp"

namespace {

constexpr std::size_t frame_size = FrameAssembler::frame_size;

// `frames` aligned frames plus the next frame's sync pair, as one steady-state read brings them.
std::vector<std::uint8_t> aligned_read(std::size_t frames) {
    std::vector<std::uint8_t> bytes(frames * frame_size + 2);
    for (std::size_t k = 0; k <= frames; ++k) {
        bytes[k * frame_size] = 0xF0;
        bytes[k * frame_size + 1] = 0x0F;
        for (std::size_t b = 2; b < frame_size && k < frames; ++b) {
            bytes[k * frame_size + b] = static_cast<std::uint8_t>(k * 31 + b);
        }
    }
    return bytes;
}

// Steady state of the reader: each pass brings one block's frames (after the first pass the
// assembler carries the next sync pair, so the read is exactly samples_count * 12 bytes) and
// assembles them into a block. The read itself is a memcpy here; BM_ReadCopyOnly measures it.
void BM_FrameAssembly(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> stream = aligned_read(rows);
    FrameAssembler assembler(rows * frame_size);
    std::vector<std::uint16_t> block(rows * FrameAssembler::samples_per_frame);
    std::memcpy(assembler.read_target(), stream.data(), 2);
    assembler.commit(2);
    for (auto _ : state) {
        const std::size_t n = assembler.next_read_size(rows);
        std::memcpy(assembler.read_target(), stream.data() + 2, n);
        assembler.commit(n);
        if (assembler.assemble(block.data(), rows) != rows) {
            state.SkipWithError("frames were dropped from an aligned stream");
            break;
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rows),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * frame_size));
}

// The read's memcpy alone, to subtract from BM_FrameAssembly.
void BM_ReadCopyOnly(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> stream = aligned_read(rows);
    std::vector<std::uint8_t> buffer(stream.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), stream.data() + 2, rows * frame_size);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rows),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floor: a payload copy per frame with no sync check at all, to show what the checks cost.
void BM_PayloadCopyWithoutChecks(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> stream = aligned_read(rows);
    std::vector<std::uint8_t> buffer(stream.size());
    std::vector<std::uint16_t> block(rows * FrameAssembler::samples_per_frame);
    for (auto _ : state) {
        std::memcpy(buffer.data(), stream.data(), rows * frame_size);
        for (std::size_t r = 0; r < rows; ++r) {
            std::memcpy(block.data() + r * 5, buffer.data() + r * frame_size + 2, 10);
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rows),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_FrameAssembly)->Arg(4096)->Arg(256)->Arg(16384);
BENCHMARK(BM_ReadCopyOnly)->Arg(4096);
BENCHMARK(BM_PayloadCopyWithoutChecks)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
