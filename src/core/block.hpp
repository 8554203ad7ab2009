// The block as it travels between the reader and the consumers, and what the reader records about
// the stream: per block, and as running totals per board.
#pragma once

#include <cstdint>

#include "dynamic_array_2d.hpp"

// What the reader knew about one block when it handed it on. Times are host clocks read when the
// transfer that brought the bytes came back: `*_monotonic_ns` on the steady clock
// (CLOCK_MONOTONIC, the clock of Python's time.monotonic_ns), `*_wall_ns` on the system clock
// (time.time_ns). The counts under "since the previous block" cover everything between the
// previous block's last row and this block's last row, so whenever one of them is not 0 a
// discontinuity in the stream lies after the previous block: just before this block's first row
// or between two of its rows.
struct BlockFacts {
    std::uint64_t sequence = 0;     // blocks handed on before this one by this board object
    std::uint64_t first_frame = 0;  // frames handed on before this block's first row
    std::int64_t first_byte_monotonic_ns = 0;
    std::int64_t last_byte_monotonic_ns = 0;
    std::int64_t first_byte_wall_ns = 0;
    std::int64_t last_byte_wall_ns = 0;
    // Since the previous block.
    std::uint64_t discarded_bytes = 0;  // bytes that arrived but belonged to no checked frame
    std::uint64_t resyncs = 0;          // times the frame alignment was lost
    std::uint64_t failed_reads = 0;     // USB reads that failed (their bytes never arrived)
    std::uint64_t purges = 0;           // flush() calls
    std::uint64_t raw_reads = 0;        // raw reads that took bytes out of the stream
};

// Running totals of one board since its object was made.
struct ReaderTotals {
    std::uint64_t frames = 0;  // rows handed on
    std::uint64_t blocks = 0;  // blocks handed on
    std::uint64_t discarded_bytes = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t failed_reads = 0;
    int last_error = 0;  // libftdi's code of the last failed read, 0 when none failed
    std::uint64_t purges = 0;
    std::uint64_t raw_reads = 0;
    std::int64_t pool_wait_ns = 0;    // time the reader waited for a free block (slow consumer)
    std::uint64_t queued_blocks = 0;  // blocks handed on and not yet taken, now
};

// A block of samples_count x 5 samples with the facts of its last delivery. Only `filled` rows
// hold data of that delivery; `facts` is written by the reader before it hands the block on.
struct Block : DynamicArray2D<std::uint16_t> {
    using DynamicArray2D::DynamicArray2D;
    BlockFacts facts;
};
