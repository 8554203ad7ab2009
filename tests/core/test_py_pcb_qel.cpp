// The board object and its reader thread on the virtual USB bus, through the real libftdi: the
// rows that come out are checked frame by frame against what the emulated board sent.
#include "py_pcb_qel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vusb/vusb.h"
#include "vusb_test_support.hpp"

namespace {

using vusb_test::counters;
using vusb_test::Device;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Generous: every wait below ends on an event; this only bounds a broken run.
constexpr auto deadline = 20s;
constexpr const char* serial = "QEL-0042";

// Polls `pred` (reading emulator counters, which also advances the board) until it holds.
bool eventually(const std::function<bool()>& pred) {
    return vusb_test::eventually(pred, deadline);
}

// The frame number a row of the counter board carries, or nothing if the row is no such frame.
std::optional<std::uint64_t> counter_frame_of(const std::uint16_t* row, int flags = 0) {
    std::uint64_t k = row[0] | (std::uint64_t{row[1]} << 16);
    if ((flags & VUSB_COUNTER_FALSE_SYNC) == 0) {
        k |= std::uint64_t{row[4]} << 32;
    }
    std::uint8_t frame[12];
    vusb_counter_frame(k, flags, frame);
    if (std::memcmp(frame + 2, row, 10) != 0) {
        return std::nullopt;
    }
    return k;
}

// Frames first .. last - 1 of the counter board.
Bytes counter_frames(std::uint64_t first, std::uint64_t last) {
    return vusb_test::counter_stream(first * 12, (last - first) * 12);
}

// Frame numbers of the fresh rows of a block; a row that is no frame of the board fails.
std::vector<std::uint64_t> frames_of(const BlockHandle& handle, int flags = 0) {
    std::vector<std::uint64_t> out;
    const Block& block = *handle.block;
    EXPECT_LE(block.filled, block.rows);
    for (std::uint64_t r = 0; r < block.filled; ++r) {
        const auto k = counter_frame_of(block.storage() + r * block.cols, flags);
        EXPECT_TRUE(k) << "row " << r << " is not a frame the board sent";
        out.push_back(k.value_or(~std::uint64_t{0}));
    }
    return out;
}

void expect_consecutive(const std::vector<std::uint64_t>& frames, std::uint64_t first) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] != first + i) {
            ADD_FAILURE() << "row " << i << " holds frame " << frames[i] << ", expected "
                          << first + i;
            return;
        }
    }
}

// Where in the counter board's stream `raw` lies, at or after byte `from` (and within the 64 KiB
// plus a frame that the reader may hold): found from a frame inside it, or by search when it is
// too short to hold one.
std::optional<std::uint64_t> stream_position_of(const Bytes& raw, std::uint64_t from) {
    if (raw.size() >= 24) {
        for (std::size_t i = 0; i < 12; ++i) {
            std::uint16_t row[5];
            std::memcpy(row, raw.data() + i + 2, 10);
            if (raw[i] == 0xF0 && raw[i + 1] == 0x0F) {
                if (const auto k = counter_frame_of(row); k && *k * 12 >= from + i) {
                    const std::uint64_t at = *k * 12 - i;
                    if (vusb_test::counter_stream(at, raw.size()) == raw) {
                        return at;
                    }
                }
            }
        }
        return std::nullopt;
    }
    for (std::uint64_t at = from; at < from + 70'000; ++at) {
        if (vusb_test::counter_stream(at, raw.size()) == raw) {
            return at;
        }
    }
    return std::nullopt;
}

class BoardOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vusb_magic(), VUSB_MAGIC) << "libftdi must be bound to the virtual USB bus";
        dev = vusb_test::make_device(serial);
    }

    void TearDown() override {
        board.reset();
        dev.reset();
        vusb_detach_all();
        vusb_bus_stats stats{};
        vusb_bus_stats_get(&stats, sizeof stats);
        EXPECT_EQ(stats.contexts_open, 0u) << "the board left a libusb context open";
        EXPECT_EQ(stats.handles_open, 0u) << "the board left a device handle open";
    }

    py_PCB_QEL& make_board(std::size_t samples_count, std::uint8_t latency = 2,
                           std::string wanted = serial) {
        board = std::make_unique<py_PCB_QEL>(std::move(wanted), samples_count, latency);
        return *board;
    }

    // Takes a block within the deadline; fails the test when none comes.
    BlockHandle take(std::chrono::nanoseconds limit = deadline) {
        BlockHandle handle = board->take_block(limit);
        EXPECT_TRUE(handle.block) << "no block within the deadline";
        return handle;
    }

    // Every block still queued, in order, given back to the pool as soon as it is read.
    std::vector<std::uint64_t> drain(int flags = 0) {
        std::vector<std::uint64_t> out;
        for (;;) {
            BlockHandle handle = board->take_block(0ns);
            if (!handle.block) {
                return out;
            }
            const auto frames = frames_of(handle, flags);
            out.insert(out.end(), frames.begin(), frames.end());
        }
    }

    // Waits until the board has sent all `bytes` and the reader has met two idle periods after
    // them, so it has read and assembled everything; blocks delivered meanwhile are drained.
    bool wait_until_read_out(std::uint64_t bytes, std::vector<std::uint64_t>& frames) {
        std::uint64_t idle_mark = 0;
        return eventually([&] {
            const auto got = drain();
            frames.insert(frames.end(), got.begin(), got.end());
            const vusb_counters now = counters(dev.get());
            if (now.bytes_delivered < bytes) {
                return false;
            }
            if (idle_mark == 0) {
                idle_mark = now.status_only_packets + 2;
            }
            return now.status_only_packets >= idle_mark;
        });
    }

    void expect_all_blocks_home() {
        EXPECT_EQ(board->pool_blocks() + board->queued_blocks(), py_PCB_QEL::block_count);
    }

    Device dev;
    std::unique_ptr<py_PCB_QEL> board;
};

}  // namespace

// ---- construction and arguments -----------------------------------------------------------

TEST_F(BoardOnBus, ConstructionOpensTheBoardAndFillsThePool) {
    // The wanted serial is a prefix of the device's; the board keeps the text it was given.
    py_PCB_QEL& b = make_board(4096, 7, "QEL-00");
    EXPECT_TRUE(b.opened());
    EXPECT_EQ(b.serial_number(), "QEL-00");
    EXPECT_EQ(b.read_size(), 49152u);
    EXPECT_FALSE(b.running());
    EXPECT_EQ(b.pool_blocks(), 64u);
    EXPECT_EQ(b.queued_blocks(), 0u);
    EXPECT_FALSE(b.timeout());
    const vusb_counters c = counters(dev.get());
    EXPECT_EQ(c.bitmode, 0x40);
    EXPECT_EQ(c.bitmask, 0xFF);
    EXPECT_EQ(c.latency_ms, 7);
}

TEST_F(BoardOnBus, BadSizesAreRefused) {
    EXPECT_THROW(py_PCB_QEL(serial, 0, 2), std::domain_error);
    EXPECT_THROW(py_PCB_QEL(serial, 178956971, 2), std::domain_error);  // * 12 > INT32_MAX
    // A board that refuses a raw read size must not touch the stream for it.
    py_PCB_QEL& b = make_board(16);
    b.start();
    std::uint8_t byte = 0;
    EXPECT_THROW(b.read_raw(&byte, -1), std::domain_error);
    EXPECT_THROW(b.read_raw(&byte, std::int64_t{1} << 31), std::domain_error);
    EXPECT_TRUE(b.running());
}

TEST_F(BoardOnBus, TimeoutIsEmptyUntilSetAndBoundsTheWait) {
    py_PCB_QEL& b = make_board(16);
    EXPECT_FALSE(b.timeout());
    b.set_timeout(0ns);
    EXPECT_EQ(b.timeout(), 0ns);
    EXPECT_FALSE(b.take_block().block);  // nothing delivered: returns at once
    b.set_timeout(std::chrono::nanoseconds::min());
    ASSERT_TRUE(b.timeout());
    EXPECT_LT(*b.timeout(), 0ns);
    b.set_timeout(5ms);
    EXPECT_FALSE(b.take_block(1ms).block);
    EXPECT_FALSE(b.take_block().block);
}

// ---- streams through libftdi ---------------------------------------------------------------

struct CounterCase {
    const char* name;
    std::size_t samples_count;
    std::uint64_t phase;          // the board starts at this stream position
    std::uint32_t short_packets;  // 0, or the payload of every transfer's short last packet
    double frames_per_second;     // 0: as fast as the host reads
    int flags;
    std::uint64_t first_frame;
    int blocks;
};

void PrintTo(const CounterCase& c, std::ostream* os) {
    *os << c.name;
}

class CounterStreams : public BoardOnBus, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(CounterStreams, DeliverEveryFrameInOrderInFullBlocks) {
    const CounterCase& c = GetParam();
    vusb_board_counter(dev.get(), c.flags);
    vusb_board_set_phase(dev.get(), c.phase);
    vusb_device_set_short_packets(dev.get(), c.short_packets);
    vusb_board_set_rate(dev.get(), c.frames_per_second);
    py_PCB_QEL& b = make_board(c.samples_count);
    b.start();
    EXPECT_TRUE(b.running());
    std::vector<std::uint64_t> frames;
    for (int i = 0; i < c.blocks; ++i) {
        BlockHandle handle = take();
        ASSERT_TRUE(handle.block);
        EXPECT_EQ(handle.block->filled, c.samples_count) << "a streaming block is handed on full";
        const auto got = frames_of(handle, c.flags);
        frames.insert(frames.end(), got.begin(), got.end());
    }
    expect_consecutive(frames, c.first_frame);
    b.stop();
    EXPECT_FALSE(b.running());
    drain(c.flags);
    expect_all_blocks_home();
}

INSTANTIATE_TEST_SUITE_P(
    Boards, CounterStreams,
    ::testing::Values(
        CounterCase{"aligned_default_blocks", 4096, 0, 0, 0, 0, 0, 3},
        CounterCase{"starts_mid_frame", 100, 5, 0, 0, 0, 1, 20},
        CounterCase{"starts_on_second_sync_byte", 100, 1, 0, 0, 0, 1, 20},
        CounterCase{"reads_split_at_odd_sizes", 7, 0, 37, 0, 0, 0, 200},
        CounterCase{"one_row_blocks", 1, 0, 0, 0, 0, 0, 300},
        // Slower than the host: reads come back short whenever the latency timer fires.
        CounterCase{"paced_board", 500, 0, 0, 200000.0, 0, 0, 10}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScriptCase {
    const char* name;
    Bytes script;
    std::size_t samples_count;
    std::vector<std::uint64_t> expected;
};

std::vector<std::uint64_t> frames_except(std::uint64_t first, std::uint64_t last,
                                         std::set<std::uint64_t> missing) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t k = first; k < last; ++k) {
        if (!missing.contains(k)) {
            out.push_back(k);
        }
    }
    return out;
}

// Frames 0..n-1 of the counter board with the damage done by `edit` to frame k's bytes.
Bytes damaged_frames(std::uint64_t n, const std::function<void(std::uint64_t, Bytes&)>& edit) {
    Bytes out;
    for (std::uint64_t k = 0; k < n; ++k) {
        Bytes f = counter_frames(k, k + 1);
        edit(k, f);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptStreams : public BoardOnBus, public ::testing::WithParamInterface<ScriptCase> {};

// The board plays the script once and falls silent; once the reader has seen the silence, `stop`
// hands on the last, partly filled block. Exactly the expected frames must have come out.
TEST_P(ScriptStreams, DeliverExactlyTheIntactFrames) {
    const ScriptCase& c = GetParam();
    vusb_board_script(dev.get(), c.script.data(), c.script.size(), 0);
    vusb_device_set_short_packets(dev.get(), 61);
    py_PCB_QEL& b = make_board(c.samples_count, 1);
    b.start();
    std::vector<std::uint64_t> frames;
    ASSERT_TRUE(wait_until_read_out(c.script.size(), frames));
    b.stop();
    const auto rest = drain();
    frames.insert(frames.end(), rest.begin(), rest.end());
    EXPECT_EQ(frames, c.expected);
    expect_all_blocks_home();
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptStreams,
    ::testing::Values(
        // The script's last frame has no successor whose pair would check it: it never comes out.
        ScriptCase{"whole_frames", counter_frames(0, 50), 8, frames_except(0, 49, {})},
        ScriptCase{"single_frame_one_row_blocks", counter_frames(0, 1), 1, {}},
        ScriptCase{"reversed_sync_pair",
                   damaged_frames(60,
                                  [](auto k, Bytes& f) {
                                      if (k == 21)
                                          std::swap(f[0], f[1]);
                                  }),
                   8, frames_except(0, 59, {20, 21})},
        ScriptCase{"missing_sync_pair",
                   damaged_frames(60,
                                  [](auto k, Bytes& f) {
                                      if (k == 33)
                                          f.erase(f.begin(), f.begin() + 2);
                                  }),
                   8, frames_except(0, 59, {32, 33})},
        // Alignment lost inside one read: two payload bytes of frame 40 never arrived.
        ScriptCase{"torn_frame",
                   damaged_frames(60,
                                  [](auto k, Bytes& f) {
                                      if (k == 40)
                                          f.erase(f.begin() + 6, f.begin() + 8);
                                  }),
                   8, frames_except(0, 59, {40})},
        ScriptCase{"garbage_before_first_frame",
                   [] {
                       Bytes s{0x0F, 0xF0, 0x12, 0xF0, 0xAA};
                       const Bytes f = counter_frames(0, 30);
                       s.insert(s.end(), f.begin(), f.end());
                       return s;
                   }(),
                   8, frames_except(0, 29, {})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- back-pressure, stop and restart -------------------------------------------------------

TEST_F(BoardOnBus, SlowConsumerStallsTheReaderWithoutLosingAFrame) {
    py_PCB_QEL& b = make_board(50);
    b.start();
    // Nobody takes blocks: every block ends up delivered and the reader waits for one.
    ASSERT_TRUE(eventually([&] { return b.queued_blocks() == 64; }));
    EXPECT_EQ(b.pool_blocks(), 0u);
    // stop while the reader waits for an empty block
    b.stop();
    EXPECT_FALSE(b.running());
    EXPECT_EQ(b.queued_blocks(), 64u);
    std::vector<std::uint64_t> frames = drain();
    EXPECT_EQ(frames.size(), 64u * 50);
    EXPECT_EQ(b.pool_blocks(), 64u);
    // start after stop resumes the stream exactly where it stopped
    b.start();
    for (int i = 0; i < 100; ++i) {
        const auto got = frames_of(take());
        frames.insert(frames.end(), got.begin(), got.end());
    }
    expect_consecutive(frames, 0);
}

TEST_F(BoardOnBus, StopHandsOnThePartBlockAndABlockWithoutRowsGoesBackToThePool) {
    vusb_board_script(dev.get(), counter_frames(0, 10).data(), 120, 0);
    py_PCB_QEL& b = make_board(64, 1);
    b.start();
    std::vector<std::uint64_t> none;
    ASSERT_TRUE(wait_until_read_out(120, none));
    EXPECT_TRUE(none.empty()) << "a block is handed on before it is full";
    b.stop();
    ASSERT_EQ(b.queued_blocks(), 1u);
    BlockHandle part = take(0ns);
    ASSERT_TRUE(part.block);
    // The tenth frame waits for its successor's pair, which never comes.
    EXPECT_EQ(part.block->filled, 9u);
    expect_consecutive(frames_of(part), 0);
    part.reset();

    // A run that reads nothing leaves no empty delivery behind.
    const std::uint64_t idle = counters(dev.get()).status_only_packets;
    b.start();
    ASSERT_TRUE(eventually([&] { return counters(dev.get()).status_only_packets >= idle + 2; }));
    b.stop();
    EXPECT_EQ(b.queued_blocks(), 0u);
    EXPECT_EQ(b.pool_blocks(), 64u);
}

TEST_F(BoardOnBus, RunningFollowsStartAndStop) {
    py_PCB_QEL& b = make_board(128);
    EXPECT_FALSE(b.running());
    b.stop();  // never started: returns at once
    EXPECT_FALSE(b.running());
    b.start();
    b.start();  // a second start while running does nothing
    EXPECT_TRUE(b.running());
    std::vector<std::uint64_t> frames = frames_of(take());
    b.stop();
    EXPECT_FALSE(b.running());
    b.start();
    EXPECT_TRUE(b.running());
    while (frames.size() < 128 * 10) {
        const auto got = frames_of(take());
        frames.insert(frames.end(), got.begin(), got.end());
    }
    b.stop();
    const auto rest = drain();
    frames.insert(frames.end(), rest.begin(), rest.end());
    expect_consecutive(frames, 0);
}

TEST_F(BoardOnBus, DestroyingAStreamingBoardJoinsItsReader) {
    py_PCB_QEL& b = make_board(256);
    b.start();
    take();
    board.reset();  // must stop and join; the sanitizers catch a reader outliving the board
    EXPECT_EQ(counters(dev.get()).handles_open, 0u);
}

// ---- raw reads and purges ------------------------------------------------------------------

TEST_F(BoardOnBus, RawReadPausesAStreamingReaderAndReturnsTheStreamsNextBytes) {
    py_PCB_QEL& b = make_board(64);
    b.start();
    const std::vector<std::uint64_t> before = frames_of(take());
    Bytes raw(1000);
    ASSERT_EQ(b.read_raw(raw.data(), static_cast<std::int64_t>(raw.size())), 1000);
    EXPECT_TRUE(b.running()) << "the reader runs again after the raw read";
    // The raw bytes are a stretch of the board's stream: find the first frame start in them.
    std::size_t at = 0;
    std::optional<std::uint64_t> k;
    for (; at < 12 && !k; ++at) {
        std::uint16_t row[5];
        std::memcpy(row, raw.data() + at + 2, 10);
        if (raw[at] == 0xF0 && raw[at + 1] == 0x0F) {
            k = counter_frame_of(row);
        }
    }
    ASSERT_TRUE(k);
    --at;
    EXPECT_GT(*k, before.back());
    const Bytes expected = counter_frames(*k, *k + 84);
    EXPECT_TRUE(
        std::equal(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.end(), expected.begin()));
    // The reader goes on after the raw bytes, in step; none of the raw bytes reaches a block.
    const std::uint64_t first_after = *k + (raw.size() - at) / 12;
    std::vector<std::uint64_t> frames;
    while (frames.empty() || frames.back() < first_after + 64) {
        const auto got = frames_of(take());
        frames.insert(frames.end(), got.begin(), got.end());
    }
    const auto resumed =
        std::find_if(frames.begin(), frames.end(), [&](auto f) { return f >= *k; });
    ASSERT_NE(resumed, frames.end());
    EXPECT_TRUE(std::is_sorted(frames.begin(), resumed));
    EXPECT_GE(*resumed, first_after);
    expect_consecutive(std::vector<std::uint64_t>(resumed, frames.end()), *resumed);

    std::uint8_t none = 0;
    EXPECT_EQ(b.read_raw(&none, 0), 0);
    EXPECT_TRUE(b.running());
}

TEST_F(BoardOnBus, RawReadOnAStoppedBoardLeavesTheReaderStopped) {
    py_PCB_QEL& b = make_board(64);
    Bytes raw(36);
    ASSERT_EQ(b.read_raw(raw.data(), 36), 36);
    EXPECT_EQ(raw, counter_frames(0, 3));
    EXPECT_FALSE(b.running());
    EXPECT_EQ(b.queued_blocks(), 0u);
}

TEST_F(BoardOnBus, PurgeMidStreamResynchronisesWithoutInventingRows) {
    py_PCB_QEL& b = make_board(100);
    vusb_device_set_short_packets(dev.get(), 173);
    b.start();
    std::vector<std::uint64_t> frames;
    for (int i = 0; i < 5; ++i) {
        const auto got = frames_of(take());
        frames.insert(frames.end(), got.begin(), got.end());
    }
    const std::uint64_t purges = counters(dev.get()).purges_chip_to_host;
    b.flush();
    EXPECT_EQ(counters(dev.get()).purges_chip_to_host, purges + 1);
    for (int i = 0; i < 5; ++i) {
        const auto got = frames_of(take());
        frames.insert(frames.end(), got.begin(), got.end());
    }
    // Every row is a frame the board sent (frames_of checks), in order, with at most one gap:
    // where the purge discarded the chip's bytes.
    int gaps = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ASSERT_GT(frames[i], frames[i - 1]);
        gaps += frames[i] != frames[i - 1] + 1 ? 1 : 0;
    }
    EXPECT_LE(gaps, 1);
}

// ---- a board that is gone -----------------------------------------------------------------

TEST_F(BoardOnBus, UnplugEndsTheReaderAndTakeBlockReportsItAfterTheQueuedBlocks) {
    // The cable goes a dozen transfers past those the reader keeps queued: a dozen came back
    // and were read (some 4,000 frames, fewer than 64 blocks hold) while the rest are in flight.
    vusb_device_detach_at_transfer(dev.get(), py_PCB_QEL::transfers_in_flight + 12);
    py_PCB_QEL& b = make_board(100);
    b.start();
    std::vector<std::uint64_t> frames;
    std::string error;
    try {
        for (;;) {
            BlockHandle handle = b.take_block(deadline);
            ASSERT_TRUE(handle.block) << "take_block must not wait for a board that is gone";
            const auto got = frames_of(handle);
            frames.insert(frames.end(), got.begin(), got.end());
        }
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_NE(error.find(serial), std::string::npos) << error;
    EXPECT_NE(error.find("LIBUSB_ERROR_NO_DEVICE"), std::string::npos) << error;
    EXPECT_GT(frames.size(), 1000u);
    expect_consecutive(frames, 0);
    // Every frame that reached the host came out, but for the last one, whose successor's pair
    // never arrived to check it.
    EXPECT_GE(frames.size() + 1, counters(dev.get()).frames_delivered);
    EXPECT_FALSE(b.running());
    EXPECT_THROW(b.take_block(0ns), std::runtime_error) << "and keeps saying so";
    EXPECT_THROW(b.start(), std::runtime_error);
    EXPECT_EQ(b.pool_blocks(), 64u) << "no block was lost or destroyed";
}

TEST_F(BoardOnBus, ABlockPutBackIsTheNextOneTakenAlsoAfterTheBoardIsGone) {
    // About 90,000 frames reach the host: fewer than the pool's blocks hold, so the reader
    // meets the unplug while the test holds a block.
    vusb_device_detach_at_transfer(dev.get(), py_PCB_QEL::transfers_in_flight + 12);
    py_PCB_QEL& b = make_board(4096);
    b.start();
    BlockHandle first = take();
    ASSERT_TRUE(first.block);
    const std::uint64_t sequence = first.block->facts.sequence;
    const auto rows = frames_of(first);
    b.put_back(first);
    EXPECT_FALSE(first.block);
    BlockHandle again = take();
    ASSERT_TRUE(again.block);
    EXPECT_EQ(again.block->facts.sequence, sequence);
    EXPECT_EQ(frames_of(again), rows);
    // Once the reader ended, a block put back still comes out before the cause.
    EXPECT_TRUE(eventually([&] { return !b.running(); }));
    b.put_back(again);
    std::uint64_t next = sequence;
    try {
        for (;;) {
            BlockHandle handle = b.take_block(deadline);
            ASSERT_TRUE(handle.block);
            EXPECT_EQ(handle.block->facts.sequence, next++);
        }
    } catch (const std::runtime_error&) {
    }
    EXPECT_GT(next, sequence + 1);
    EXPECT_EQ(b.pool_blocks(), 64u);
}

TEST_F(BoardOnBus, NeverOpenedBoardWakesAWaitingConsumerWithTheCause) {
    py_PCB_QEL& b = make_board(100, 2, "NO-SUCH-BOARD");
    EXPECT_FALSE(b.opened());
    b.flush();
    std::uint8_t byte = 0;
    EXPECT_EQ(b.read_raw(&byte, 1), -666);
    EXPECT_FALSE(b.take_block(1ms).block);

    std::string error;
    std::thread consumer([&] {
        try {
            b.take_block(std::nullopt);  // waits without limit until the reader gives up
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    b.start();
    consumer.join();
    EXPECT_NE(error.find("never opened"), std::string::npos) << error;
    EXPECT_FALSE(b.running());
    EXPECT_THROW(b.start(), std::runtime_error);
    b.stop();
    EXPECT_EQ(b.pool_blocks(), 64u);
}

TEST_F(BoardOnBus, FailingReadsAreRetriedUntilTheStreamComesBack) {
    // Ten failed transfers in a row: the reader pauses after each and goes on afterwards.
    vusb_device_fail_bulk_in(dev.get(), -1, 3, 10);
    py_PCB_QEL& b = make_board(1000);
    b.start();
    for (int i = 0; i < 20; ++i) {
        const auto frames = frames_of(take());
        EXPECT_EQ(frames.size(), 1000u);
    }
    EXPECT_TRUE(b.running());
    EXPECT_GE(counters(dev.get()).bulk_in_errors, 10u);
}

// Random failed transfers, with full and with short packets: each failure costs at most the bytes
// of the transfer that failed (and the frames those bytes tore), never the bytes gathered before.
class FailedTransfers : public BoardOnBus, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(FailedTransfers, CostAtMostTheirOwnBytes) {
    vusb_device_set_short_packets(dev.get(), GetParam());
    vusb_device_fail_bulk_in_random(dev.get(), -1, 0.01, 7);
    py_PCB_QEL& b = make_board(1000);
    b.start();
    // How many transfers a number of frames takes depends on how full the queued transfers come
    // back, which is the scheduler's doing: read until the failures the bound is about happened.
    std::vector<std::uint64_t> frames;
    while (frames.size() < 300'000 || b.totals().failed_reads <= 10) {
        const BlockHandle handle = take();
        ASSERT_TRUE(handle.block);
        const auto got = frames_of(handle);
        frames.insert(frames.end(), got.begin(), got.end());
    }
    b.stop();
    const auto rest = drain();
    frames.insert(frames.end(), rest.begin(), rest.end());
    const ReaderTotals totals = b.totals();
    ASSERT_GT(totals.failed_reads, 10u);
    ASSERT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    const std::uint64_t missing = frames.back() + 1 - frames.size() - frames.front();
    // One transfer holds at most 4080 bytes: 340 frames, plus the frame torn on each side.
    EXPECT_LE(missing, totals.failed_reads * (4080 / 12 + 2));
    EXPECT_EQ(totals.last_error, -1);
    EXPECT_EQ(totals.frames, frames.size());
}

INSTANTIATE_TEST_SUITE_P(Packets, FailedTransfers, ::testing::Values(0u, 97u),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("full_packets")
                                                    : std::string("short_packets");
                         });

// ---- the endpoint's one reader -------------------------------------------------------------

// Raw reads and the reader share one stream: raw bytes are exactly the stream's next bytes, and
// no byte comes out both raw and as a row, whatever the sizes and however the two alternate.
class RawReadsAndRows : public BoardOnBus,
                        public ::testing::WithParamInterface<std::vector<std::int64_t>> {};

TEST_P(RawReadsAndRows, ShareOneStreamInOrder) {
    py_PCB_QEL& b = make_board(50);
    // Stopped board: back-to-back raw reads are consecutive stream bytes from the first one.
    std::uint64_t pos = 0;
    for (const std::int64_t n : GetParam()) {
        Bytes raw(static_cast<std::size_t>(n));
        ASSERT_EQ(b.read_raw(raw.data(), n), n);
        ASSERT_EQ(raw, vusb_test::counter_stream(pos, raw.size())) << "raw read at byte " << pos;
        pos += raw.size();
    }
    // The reader goes on right after them: the first whole frame, the torn one counted.
    b.start();
    BlockHandle first = take();
    const std::uint64_t next_frame = (pos + 11) / 12;
    EXPECT_EQ(frames_of(first).front(), next_frame);
    EXPECT_EQ(first.block->facts.raw_reads, GetParam().size());
    EXPECT_EQ(first.block->facts.discarded_bytes, next_frame * 12 - pos);
    std::uint64_t last_row = frames_of(first).back();
    first.reset();
    // Raw reads between runs of the reader: each is a run of the stream after every row handed
    // on before it (and what the reader held for its next rows), and every row after it follows
    // it with only the frame it tore missing.
    for (const std::int64_t n : GetParam()) {
        b.stop();
        for (const std::uint64_t f : drain()) {
            ASSERT_GT(f, last_row);
            last_row = f;
        }
        Bytes raw(static_cast<std::size_t>(n));
        ASSERT_EQ(b.read_raw(raw.data(), n), n);
        const auto at = stream_position_of(raw, (last_row + 1) * 12);
        ASSERT_TRUE(at) << "raw bytes are not the stream's bytes after frame " << last_row;
        b.start();
        const auto after = frames_of(take());
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front(), (*at + raw.size() + 11) / 12);
        last_row = after.back();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RawReadsAndRows,
                         ::testing::Values(std::vector<std::int64_t>{24},
                                           std::vector<std::int64_t>{1, 7, 13},
                                           std::vector<std::int64_t>{5000, 24, 1},
                                           std::vector<std::int64_t>{4080, 4081, 100'000}));

// A failed transfer at the head of the stopped reader's queue is told, not hidden: a raw read
// returns bytes or the error, never nothing while the transfers behind it hold data, and the
// bytes around the failure are the stream's (a board that waits loses none at it).
TEST_F(BoardOnBus, RawReadsTellAFailedTransferAtTheHeadOfTheQueue) {
    // The stopped board's first raw read queues the transfers; the second of them fails.
    vusb_device_fail_bulk_in(dev.get(), -1, 2, 1);
    py_PCB_QEL& b = make_board(50);
    std::uint64_t pos = 0;
    int errors = 0;
    while (pos < 3 * 4080) {
        Bytes raw(100);
        const int got = b.read_raw(raw.data(), 100);
        ASSERT_NE(got, 0) << "at byte " << pos << ": nothing, while the transfers hold data";
        if (got < 0) {
            EXPECT_EQ(got, -1);
            ++errors;
            continue;
        }
        raw.resize(static_cast<std::size_t>(got));
        ASSERT_EQ(raw, vusb_test::counter_stream(pos, raw.size())) << "at byte " << pos;
        pos += raw.size();
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(b.totals().failed_reads, 1u);
}

// A purge forgets what the transfers hold; a failed transfer among it still counts.
TEST_F(BoardOnBus, PurgeCountsTheFailedTransfersItForgets) {
    vusb_device_fail_bulk_in(dev.get(), -1, 2, 1);
    py_PCB_QEL& b = make_board(50);
    Bytes raw(100);
    ASSERT_EQ(b.read_raw(raw.data(), 100), 100);
    ASSERT_EQ(counters(dev.get()).bulk_in_errors, 1u) << "the failed transfer is queued";
    b.flush();
    EXPECT_EQ(b.totals().failed_reads, 1u);
    EXPECT_EQ(b.totals().last_error, -1);
}

// ---- what a fault costs --------------------------------------------------------------------

enum class Cut { io_error, stall, unplug };

class PartialTransfers : public BoardOnBus, public ::testing::WithParamInterface<Cut> {};

// A transfer that fails, or that the unplug cuts, after some packets arrived hands those packets
// on: a board that waits (nothing overruns) loses nothing but the frames the break tears.
TEST_P(PartialTransfers, HandOnThePacketsThatArrived) {
    vusb_device_set_fault_packets(dev.get(), 3);
    switch (GetParam()) {
        case Cut::io_error:
            vusb_device_fail_bulk_in(dev.get(), -1, 40, 1);
            break;
        case Cut::stall:
            vusb_device_fail_bulk_in(dev.get(), -9, 40, 1);
            break;
        case Cut::unplug:
            // Paced so that transfers are always part filled when the cable goes.
            vusb_board_set_rate(dev.get(), 40'000.0);
            break;
    }
    py_PCB_QEL& b = make_board(500, GetParam() == Cut::unplug ? 255 : 2);
    b.start();
    std::vector<std::uint64_t> frames;
    if (GetParam() == Cut::unplug) {
        for (int i = 0; i < 4; ++i) {
            const auto got = frames_of(take());
            frames.insert(frames.end(), got.begin(), got.end());
        }
        // The cable goes while a transfer holds some of its packets.
        ASSERT_TRUE(eventually([&] { return counters(dev.get()).bytes_delivered % 4080 != 0; }));
        vusb_device_detach(dev.get());
        try {
            for (;;) {
                const auto got = frames_of(take());
                frames.insert(frames.end(), got.begin(), got.end());
            }
        } catch (const std::runtime_error&) {
        }
        // Every frame that reached the host, but the last (its successor never came).
        expect_consecutive(frames, 0);
        EXPECT_GE(frames.size() + 1, counters(dev.get()).frames_delivered);
        return;
    }
    while (frames.size() < 100'000) {
        const auto got = frames_of(take());
        frames.insert(frames.end(), got.begin(), got.end());
    }
    const ReaderTotals t = b.totals();
    EXPECT_EQ(t.failed_reads, 1u);
    ASSERT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    // The frame held across the break, and the one it tore.
    EXPECT_LE(frames.back() + 1 - frames.front() - frames.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PartialTransfers,
                         ::testing::Values(Cut::io_error, Cut::stall, Cut::unplug),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Cut::io_error:
                                     return std::string("io_error");
                                 case Cut::stall:
                                     return std::string("stall");
                                 default:
                                     return std::string("unplug");
                             }
                         });

// A stall fails every transfer queued behind it: the reader cancels them, clears the halt once
// with nothing in flight and goes on, one failed read and one clear for the whole stall.
TEST_F(BoardOnBus, StallIsClearedOnceAndCountedOnce) {
    vusb_device_fail_bulk_in(dev.get(), -9, 300, 1);
    py_PCB_QEL& b = make_board(1000);
    b.start();
    std::vector<std::uint64_t> frames;
    BlockFacts faulted{};
    while (frames.size() < 200'000) {
        BlockHandle handle = take();
        faulted = handle.block->facts.failed_reads > 0 ? handle.block->facts : faulted;
        const auto got = frames_of(handle);
        frames.insert(frames.end(), got.begin(), got.end());
    }
    const ReaderTotals t = b.totals();
    EXPECT_EQ(t.failed_reads, 1u);
    EXPECT_EQ(t.last_error, -9);
    EXPECT_EQ(faulted.failed_reads, 1u) << "a block's facts tell the stall";
    std::vector<vusb_control_record> log(4096);
    const std::size_t n = vusb_device_control_log(dev.get(), log.data(), log.size(), 1);
    const auto clears = std::count_if(
        log.begin(), log.begin() + static_cast<std::ptrdiff_t>(n),
        [](const vusb_control_record& r) { return r.request_type == 0x02 && r.request == 0x01; });
    EXPECT_EQ(clears, 1);
    ASSERT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    EXPECT_LE(frames.back() + 1 - frames.front() - frames.size(), 2u);
}

// A transfer the bus cannot allocate fails the read, which is counted and retried; the stream
// never runs on a half-made queue.
TEST_F(BoardOnBus, FailedTransferAllocationIsRetried) {
    py_PCB_QEL& b = make_board(100);
    vusb_fail_alloc_transfer(100);
    b.start();
    std::vector<std::uint64_t> frames;
    for (int i = 0; i < 20; ++i) {
        const auto got = frames_of(take());
        frames.insert(frames.end(), got.begin(), got.end());
    }
    expect_consecutive(frames, 0);
    EXPECT_EQ(b.totals().failed_reads, 1u);
    EXPECT_EQ(b.totals().last_error, -11);
}

// ---- promptness ----------------------------------------------------------------------------

// On a board far slower than a block (200 frames/s, 4096-frame blocks: 20 s a block), every
// operation that waits for the reader returns within a few of its reads, not after the block.
enum class SlowOp { stop, raw_read, destroy };

class SlowBoard : public BoardOnBus, public ::testing::WithParamInterface<SlowOp> {};

TEST_P(SlowBoard, OperationsReturnPromptly) {
    vusb_board_set_rate(dev.get(), 200.0);
    py_PCB_QEL& b = make_board(4096, 2);
    b.start();
    // The reader is in a read once the board has sent a few frames.
    ASSERT_TRUE(eventually([&] { return counters(dev.get()).frames_delivered >= 20; }));
    const std::uint64_t sent = counters(dev.get()).frames_delivered;
    ASSERT_LT(sent, 4096u);
    const auto t0 = Clock::now();
    switch (GetParam()) {
        case SlowOp::stop:
            b.stop();
            break;
        case SlowOp::raw_read: {
            Bytes raw(10);
            EXPECT_EQ(b.read_raw(raw.data(), 10), 10);
            break;
        }
        case SlowOp::destroy:
            board.reset();
            break;
    }
    // An operation that waited for the block would wait for the rest of it at 200 frames/s; one
    // that waits for a read waits a few latency periods, however busy the machine.
    const auto rest_of_block = std::chrono::duration<double>((4096.0 - sent) / 200.0);
    EXPECT_LT(Clock::now() - t0, rest_of_block);
}

INSTANTIATE_TEST_SUITE_P(Ops, SlowBoard,
                         ::testing::Values(SlowOp::stop, SlowOp::raw_read, SlowOp::destroy),
                         [](const auto& info) {
                             switch (info.param) {
                                 case SlowOp::stop:
                                     return std::string("stop");
                                 case SlowOp::raw_read:
                                     return std::string("raw_read");
                                 default:
                                     return std::string("destroy");
                             }
                         });

TEST_F(BoardOnBus, InterruptionEndsWaitsForTheControlLockAndRawReads) {
    vusb_board_set_rate(dev.get(), 200.0);
    py_PCB_QEL& b = make_board(64, 2);
    b.start();
    const Interruption now = [] { return true; };
    // A raw read of a trickle gives up between transfers; the reader runs again afterwards.
    Bytes raw(100'000);
    EXPECT_THROW(b.read_raw(raw.data(), 100'000, now), OperationInterrupted);
    EXPECT_TRUE(b.running());
    // start and stop give up waiting for a raw read on another thread.
    std::atomic<bool> reading{false};
    std::thread reader([&] {
        int calls = 0;
        Bytes big(100'000);
        // Gives up by itself once both waits below were cut short.
        EXPECT_THROW(b.read_raw(big.data(), 100'000,
                                [&] {
                                    reading = true;
                                    return ++calls > 2000;
                                }),
                     OperationInterrupted);
    });
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    EXPECT_THROW(b.start(now), OperationInterrupted);
    EXPECT_THROW(b.stop(now), OperationInterrupted);
    reader.join();
    EXPECT_TRUE(b.running());
}

// ---- what the reader records ---------------------------------------------------------------

TEST_F(BoardOnBus, CleanStreamBlocksCarryTheirPlaceAndTimesAndNoFaults) {
    vusb_board_set_rate(dev.get(), 20'000.0);
    py_PCB_QEL& b = make_board(200);
    const auto started = Clock::now();
    b.start();
    std::uint64_t frames = 0;
    std::int64_t last = 0;
    std::int64_t second_block_end = 0;
    for (std::uint64_t i = 0; i < 10; ++i) {
        BlockHandle handle = take();
        const BlockFacts& f = handle.block->facts;
        EXPECT_EQ(f.sequence, i);
        EXPECT_EQ(f.first_frame, frames);
        EXPECT_EQ(frames_of(handle).front(), frames) << "first_frame is the stream's frame index";
        frames += handle.block->filled;
        EXPECT_EQ(f.discarded_bytes + f.resyncs + f.failed_reads + f.purges + f.raw_reads, 0u);
        EXPECT_LE(f.first_byte_monotonic_ns, f.last_byte_monotonic_ns);
        EXPECT_LE(last, f.first_byte_monotonic_ns);
        EXPECT_LE(f.first_byte_wall_ns, f.last_byte_wall_ns);
        last = f.last_byte_monotonic_ns;
        second_block_end = i == 1 ? last : second_block_end;
    }
    const auto taken = Clock::now();
    // 200 frames at 20,000 frames/s: 10 ms a block, so 80 ms from the second block's end to the
    // tenth's. However late the reader, when the second block's last transfer came back the board
    // was at most that transfer's 4080 bytes and the chip's 4 KiB ahead (34 ms), so more than
    // 40 ms remain; lateness only makes the span longer, so above it the stamps are only bounded
    // by the start and the moment the tenth block was taken.
    const double span_ms = static_cast<double>(last - second_block_end) / 1e6;
    EXPECT_GT(span_ms, 40.0);
    const auto ns = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(second_block_end, ns(started));
    EXPECT_LE(last, ns(taken));
    const ReaderTotals t = b.totals();
    EXPECT_GE(t.frames, frames);
    EXPECT_EQ(t.discarded_bytes + t.resyncs + t.failed_reads + t.purges + t.raw_reads, 0u);
}

enum class Fault { purge, raw_read, failed_read, damaged_pair };

class FaultFacts : public BoardOnBus, public ::testing::WithParamInterface<Fault> {};

// Each kind of fault shows in the facts of a block delivered after it and in the totals.
TEST_P(FaultFacts, ShowInTheNextBlocksAndTheTotals) {
    const Fault fault = GetParam();
    if (fault == Fault::damaged_pair) {
        vusb_board_script(dev.get(),
                          damaged_frames(2000,
                                         [](auto k, Bytes& f) {
                                             if (k == 1000)
                                                 f[1] = 0x00;
                                         })
                              .data(),
                          2000 * 12, 1);
    }
    py_PCB_QEL& b = make_board(100);
    b.start();
    take();
    Bytes raw(50);
    switch (fault) {
        case Fault::purge:
            b.flush();
            break;
        case Fault::raw_read:
            ASSERT_EQ(b.read_raw(raw.data(), 50), 50);
            break;
        case Fault::failed_read:
            vusb_device_fail_bulk_in(dev.get(), -1, 1, 1);
            break;
        case Fault::damaged_pair:
            break;
    }
    // The blocks queued before the fault carry none of it; a block handed on after it does.
    const auto fact_of = [fault](const BlockFacts& f) {
        switch (fault) {
            case Fault::purge:
                return f.purges;
            case Fault::raw_read:
                return f.raw_reads;
            case Fault::failed_read:
                return f.failed_reads;
            default:
                return f.resyncs;
        }
    };
    // Up to the 1 MiB the reader keeps queued in transfers comes before what follows the fault.
    BlockFacts first{};
    for (int i = 0; i < 4000; ++i) {
        const BlockFacts f = take().block->facts;
        if (fact_of(f) > 0) {
            first = f;
            break;
        }
    }
    EXPECT_EQ(fact_of(first), 1u);
    const ReaderTotals t = b.totals();
    switch (fault) {
        case Fault::purge:
            EXPECT_EQ(t.purges, 1u);
            break;
        case Fault::raw_read:
            EXPECT_EQ(t.raw_reads, 1u);
            EXPECT_GT(first.discarded_bytes, 0u) << "the frame held across the raw read is dropped";
            break;
        case Fault::failed_read:
            EXPECT_EQ(t.failed_reads, 1u);
            EXPECT_EQ(t.last_error, -1);
            break;
        case Fault::damaged_pair:
            EXPECT_GE(t.resyncs, 1u);
            EXPECT_GT(first.discarded_bytes, 0u) << "the frames around the damage are dropped";
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultFacts,
                         ::testing::Values(Fault::purge, Fault::raw_read, Fault::failed_read,
                                           Fault::damaged_pair),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Fault::purge:
                                     return std::string("purge");
                                 case Fault::raw_read:
                                     return std::string("raw_read");
                                 case Fault::failed_read:
                                     return std::string("failed_read");
                                 default:
                                     return std::string("damaged_pair");
                             }
                         });

TEST_F(BoardOnBus, LookAlikePairInEveryFrameYieldsNoRowsAndCountsTheBytes) {
    // Sample 4 is 0x0FF0 in every frame: two phases are equally consistent for ever, and the
    // stream itself cannot tell which is right. Nothing may be delivered.
    vusb_board_counter(dev.get(), VUSB_COUNTER_FALSE_SYNC);
    vusb_board_set_phase(dev.get(), 5);
    py_PCB_QEL& b = make_board(16);
    b.start();
    ASSERT_TRUE(eventually([&] { return b.totals().discarded_bytes > 100'000; }));
    b.stop();
    EXPECT_EQ(b.queued_blocks(), 0u);
    EXPECT_EQ(b.totals().frames, 0u);
}

// ---- a reader that fails -------------------------------------------------------------------

struct BoardTestAccess {
    static ftdi_context*& context(py_PCB_QEL& board) { return board.ftdi_.ctx; }
};

TEST_F(BoardOnBus, ReaderFailureIsTheCauseThatConsumersAndStartSee) {
    py_PCB_QEL& b = make_board(16);
    // Without its context every libftdi call throws: the reader's first read fails that way.
    ftdi_context* const ctx = std::exchange(BoardTestAccess::context(b), nullptr);
    std::string error;
    std::thread consumer([&] {
        try {
            b.take_block(std::nullopt);  // would wait for ever on a reader that died silently
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    b.start();
    consumer.join();
    BoardTestAccess::context(b) = ctx;
    EXPECT_NE(error.find("the reader stopped"), std::string::npos) << error;
    EXPECT_NE(error.find("ctx handle is null"), std::string::npos) << error;
    EXPECT_FALSE(b.running());
    try {
        b.start();
        ADD_FAILURE() << "start after the reader failed must raise its cause";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), error);
    }
    EXPECT_EQ(b.pool_blocks(), 64u);
}

// ---- many threads at once ------------------------------------------------------------------

TEST_F(BoardOnBus, ParallelCallsKeepEveryBlockAndEveryRowIntact) {
    py_PCB_QEL& b = make_board(40);
    b.set_timeout(1ms);
    b.start();
    std::atomic<bool> done{false};
    std::mutex seen_mutex;
    std::condition_variable progress;
    std::set<std::uint64_t> seen;
    std::atomic<int> blocks{0};
    std::atomic<bool> duplicate{false};

    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            while (!done.load()) {
                BlockHandle handle = b.take_block();
                if (!handle.block) {
                    continue;
                }
                const auto frames = frames_of(handle);
                std::lock_guard lock(seen_mutex);
                for (auto k : frames) {
                    duplicate = duplicate || !seen.insert(k).second;
                }
                ++blocks;
                progress.notify_all();
            }
        });
    }
    threads.emplace_back([&] {
        Bytes raw(100);
        for (int i = 0; i < 20 && !done.load(); ++i) {
            EXPECT_GE(b.read_raw(raw.data(), 100), 0);
            b.flush();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 20 && !done.load(); ++i) {
            b.stop();
            b.start();
            b.set_timeout(std::chrono::milliseconds(1 + i % 3));
            (void)b.timeout();
            (void)b.running();
        }
    });
    {
        // Let the control threads finish their rounds while consumers keep taking.
        threads[4].join();
        threads[3].join();
        std::unique_lock lock(seen_mutex);
        progress.wait_for(lock, deadline, [&] { return blocks.load() >= 200; });
        done = true;
    }
    for (int i = 0; i < 3; ++i) {
        threads[static_cast<std::size_t>(i)].join();
    }
    EXPECT_GE(blocks.load(), 200);
    EXPECT_FALSE(duplicate.load()) << "a frame was delivered twice";
    b.stop();
    drain();
    EXPECT_EQ(b.pool_blocks(), 64u);
}
