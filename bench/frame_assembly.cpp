// Cost of frame assembly per frame: the sync checks of each frame and its successor, the payload
// copy, and the buffer handling.
#include <algorithm>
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

// A stream that breaks now and then: every `spacing`-th frame is torn (7 of its 12 bytes remain,
// so the phase moves) and the assembler searches the held bytes for the alignment again. Each
// pass assembles the whole stream in reads of one block, the reader's cycle; the cost per frame
// includes the searches, and no frame that arrived in step may be lost.
void BM_FrameAssemblyAfterDamage(benchmark::State& state) {
    constexpr std::size_t rows = 4096;
    constexpr std::size_t frames = 100'000;
    const auto spacing = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> clean = aligned_read(frames);
    std::vector<std::uint8_t> stream;
    std::size_t in_step = 0;  // neither torn nor the last frame
    for (std::size_t k = 0; k < frames; ++k) {
        const bool tear = k % spacing == spacing - 1;
        in_step += !tear && k + 1 < frames ? 1 : 0;
        stream.insert(
            stream.end(), clean.begin() + static_cast<std::ptrdiff_t>(k * frame_size),
            clean.begin() + static_cast<std::ptrdiff_t>(k * frame_size + (tear ? 7 : 12)));
    }
    FrameAssembler assembler(rows * frame_size);
    std::vector<std::uint16_t> block(rows * FrameAssembler::samples_per_frame);
    for (auto _ : state) {
        assembler.restart();
        std::size_t pos = 0;
        std::size_t delivered = 0;
        for (;;) {
            const std::size_t got = assembler.assemble(block.data(), rows);
            delivered += got;
            if (got == rows) {
                continue;  // a full block: the held bytes may hold more
            }
            if (pos == stream.size()) {
                break;
            }
            const std::size_t n = std::min(assembler.next_read_size(rows), stream.size() - pos);
            std::memcpy(assembler.read_target(), stream.data() + pos, n);
            assembler.commit(n);
            pos += n;
        }
        if (delivered != in_step) {
            state.SkipWithError("frames that arrived in step were lost");
            break;
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(frames),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
BENCHMARK(BM_FrameAssemblyAfterDamage)->Arg(300)->Arg(20);
BENCHMARK(BM_ReadCopyOnly)->Arg(4096);
BENCHMARK(BM_PayloadCopyWithoutChecks)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
