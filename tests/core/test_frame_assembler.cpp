// Frame assembly over known streams: every stream is fed in many read sizes and block sizes, and
// exactly the frames that arrived whole and in step must come out, in order, whatever the split.
#include "frame_assembler.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Row = std::array<std::uint16_t, 5>;

Row samples_of(int k, bool false_sync) {
    const auto u = static_cast<std::uint16_t>(k);
    // Sample 4 = 0x0FF0 puts the bytes F0 0F inside every frame's payload.
    return {u, static_cast<std::uint16_t>(u * 7 + 1), static_cast<std::uint16_t>(0xA5A5 ^ u),
            static_cast<std::uint16_t>(0x1234 + u),
            false_sync ? std::uint16_t{0x0FF0} : static_cast<std::uint16_t>(~u)};
}

Bytes frame(int k, bool false_sync = false) {
    Bytes f{0xF0, 0x0F};
    for (std::uint16_t s : samples_of(k, false_sync)) {
        f.push_back(static_cast<std::uint8_t>(s & 0xFF));
        f.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    return f;
}

// Frames first..last-1, each passed through `edit` (which may change, shorten or drop it).
Bytes frames(int first, int last, const std::function<void(int, Bytes&)>& edit = {},
             bool false_sync = false) {
    Bytes out;
    for (int k = first; k < last; ++k) {
        Bytes f = frame(k, false_sync);
        if (edit) {
            edit(k, f);
        }
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

Bytes drop_front(Bytes bytes, std::size_t n) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return bytes;
}

Bytes drop_back(Bytes bytes, std::size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
}

std::vector<int> all_but(int first, int last, std::vector<int> missing) {
    std::vector<int> out;
    for (int k = first; k < last; ++k) {
        if (std::find(missing.begin(), missing.end(), k) == missing.end()) {
            out.push_back(k);
        }
    }
    return out;
}

struct StreamCase {
    std::string name;
    Bytes stream;
    std::vector<int> expected;                 // frame numbers, in order
    std::function<bool(int)> look_alike = {};  // frames whose sample 4 is 0x0FF0
};

// Runs the reader's cycle (assemble into the block, hand it on when full, read what the
// assembler asks for, at most `split` bytes per read) up to the stream's end. The frame still
// waiting for its successor's pair at the end is never checked, so it never becomes a row.
std::vector<Row> assemble_stream(const Bytes& stream, std::size_t split, std::size_t rows_per_block,
                                 FrameAssembler::Kernel kernel = FrameAssembler::Kernel::vector) {
    FrameAssembler assembler(4096, kernel);
    std::vector<std::uint16_t> block(rows_per_block * 5);
    std::size_t filled = 0;
    std::vector<Row> rows;
    const auto hand_on = [&] {
        for (std::size_t r = 0; r < filled; ++r) {
            Row row;
            std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(r * 5), 5, row.begin());
            rows.push_back(row);
        }
        filled = 0;
    };
    std::size_t pos = 0;
    for (;;) {
        filled += assembler.assemble(block.data() + filled * 5, rows_per_block - filled);
        if (filled == rows_per_block) {
            hand_on();
            continue;
        }
        if (pos == stream.size()) {
            break;
        }
        const std::size_t n = std::min(
            {assembler.next_read_size(rows_per_block - filled), split, stream.size() - pos});
        EXPECT_LE(n, assembler.room());
        std::memcpy(assembler.read_target(), stream.data() + pos, n);
        assembler.commit(n);
        pos += n;
    }
    hand_on();
    return rows;
}

// Sample 4 of frame k set to 0x0FF0 (a look-alike pair) where `has` says so.
std::function<void(int, Bytes&)> look_alike_where(std::function<bool(int)> has,
                                                  std::function<void(int, Bytes&)> then = {}) {
    return [has = std::move(has), then = std::move(then)](int k, Bytes& f) {
        if (has(k)) {
            f[10] = 0xF0;
            f[11] = 0x0F;
        }
        if (then) {
            then(k, f);
        }
    };
}

const std::vector<StreamCase>& stream_cases() {
    static const std::vector<StreamCase> cases = [] {
        std::vector<StreamCase> c;
        c.push_back({"aligned", frames(0, 40), all_but(0, 39, {})});
        c.push_back({"single_frame", frames(0, 1), {}});
        c.push_back({"starts_mid_frame", drop_front(frames(0, 40), 5), all_but(1, 39, {})});
        c.push_back(
            {"starts_on_second_sync_byte", drop_front(frames(0, 40), 1), all_but(1, 39, {})});
        c.push_back({"ends_mid_frame", drop_back(frames(0, 10), 5), all_but(0, 9, {})});
        c.push_back({"reversed_sync_pair",
                     frames(0, 40,
                            [](int k, Bytes& f) {
                                if (k == 17)
                                    std::swap(f[0], f[1]);
                            }),
                     all_but(0, 39, {16, 17})});
        c.push_back({"missing_sync_pair",
                     frames(0, 40,
                            [](int k, Bytes& f) {
                                if (k == 17)
                                    f.erase(f.begin(), f.begin() + 2);
                            }),
                     all_but(0, 39, {16, 17})});
        c.push_back({"first_sync_byte_damaged",
                     frames(0, 40,
                            [](int k, Bytes& f) {
                                if (k == 0)
                                    f[0] = 0x00;
                            }),
                     all_but(1, 39, {})});
        // Alignment lost inside a read: frame 17 lost three payload bytes.
        c.push_back({"torn_frame",
                     frames(0, 40,
                            [](int k, Bytes& f) {
                                if (k == 17)
                                    f.erase(f.begin() + 5, f.begin() + 8);
                            }),
                     all_but(0, 39, {17})});
        c.push_back({"garbage_between_frames",
                     frames(0, 40,
                            [](int k, Bytes& f) {
                                if (k == 17)
                                    f.insert(f.begin(), {0xF0, 0x33, 0xF0, 0x0F, 0x01});
                            }),
                     all_but(0, 39, {16})});
        c.push_back({"lost_whole_frames",
                     frames(0, 40,
                            [](int k, Bytes& f) {
                                if (k >= 10 && k < 13)
                                    f.clear();
                            }),
                     all_but(0, 39, {10, 11, 12})});
        c.push_back({"several_faults",
                     frames(0, 60,
                            [](int k, Bytes& f) {
                                if (k == 5)
                                    f.resize(7);
                                if (k == 30)
                                    std::swap(f[0], f[1]);
                                if (k == 31)
                                    f.insert(f.begin(), 0xF0);
                            }),
                     all_but(0, 59, {5, 29, 30})});
        c.push_back({"no_sync_at_all", Bytes(500, 0x5A), {}});
        // A look-alike pair at the same offset in every frame makes two phases equally
        // consistent: nothing may be committed to, whether the stream starts aligned or not.
        c.push_back({"false_sync_in_every_frame", frames(0, 40, {}, true), {}});
        c.push_back({"false_sync_in_every_frame_from_mid_frame",
                     drop_front(frames(0, 40, {}, true), 5),
                     {}});
        // The look-alike stops at frame 20: the frames held while undecided come out after all.
        c.push_back({"false_sync_resolved_later_from_mid_frame",
                     drop_front(frames(0, 40, look_alike_where([](int k) { return k < 20; })), 5),
                     all_but(1, 39, {}), [](int k) { return k < 20; }});
        // One damaged pair on a locked stream with look-alikes: the old phase is taken up again.
        c.push_back({"damaged_pair_among_false_sync",
                     frames(0, 40,
                            look_alike_where([](int k) { return k >= 10; },
                                             [](int k, Bytes& f) {
                                                 if (k == 20)
                                                     f[0] = 0x00;
                                             })),
                     all_but(0, 39, {19, 20}), [](int k) { return k >= 10; }});
        return c;
    }();
    return cases;
}

class FrameAssembly
    : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t, std::size_t>> {};

TEST_P(FrameAssembly, DeliversExactlyTheFramesThatArrivedWholeAndInStep) {
    const auto [case_index, split, rows_per_block] = GetParam();
    const StreamCase& c = stream_cases()[case_index];
    std::vector<Row> expected;
    for (int k : c.expected) {
        expected.push_back(samples_of(k, c.look_alike && c.look_alike(k)));
    }
    EXPECT_EQ(assemble_stream(c.stream, split, rows_per_block), expected) << c.name;
    EXPECT_EQ(assemble_stream(c.stream, split, rows_per_block, FrameAssembler::Kernel::scalar),
              expected)
        << c.name << " (scalar kernel)";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameAssembly,
    ::testing::Combine(::testing::Range<std::size_t>(0, 17),
                       // one read per block, odd sizes that split frames and sync pairs, a packet
                       ::testing::Values(SIZE_MAX, 1, 5, 7, 13, 29, 510),
                       ::testing::Values(1, 3, 64)),
    [](const auto& info) {
        const std::size_t split = std::get<1>(info.param);
        return stream_cases()[std::get<0>(info.param)].name + "_split_" +
               (split == SIZE_MAX ? std::string("none") : std::to_string(split)) + "_rows_" +
               std::to_string(std::get<2>(info.param));
    });

TEST(FrameAssembler, SteadyStateAsksForOneBlockPerRead) {
    constexpr std::size_t rows = 8;
    FrameAssembler assembler(rows * 12);
    const Bytes stream = frames(0, 100);
    std::vector<std::uint16_t> block(rows * 5);
    std::size_t pos = 0;
    for (int pass = 0; pass < 5; ++pass) {
        const std::size_t n = assembler.next_read_size(rows);
        // The first read also fetches the next frame's sync pair; later ones carry it over.
        EXPECT_EQ(n, pass == 0 ? rows * 12 + 2 : rows * 12);
        std::memcpy(assembler.read_target(), stream.data() + pos, n);
        assembler.commit(n);
        pos += n;
        EXPECT_EQ(assembler.assemble(block.data(), rows), rows);
        EXPECT_EQ(block[0], static_cast<std::uint16_t>(pass * rows));
        EXPECT_EQ(assembler.pending(), 2u);
    }
    EXPECT_EQ(assembler.resyncs(), 0u);
    EXPECT_EQ(assembler.dropped_bytes(), 0u);
}

TEST(FrameAssembler, RestartForgetsCarriedBytes) {
    // After a purge the stream does not continue what was carried: half a frame held from
    // before must not be glued to the bytes that follow.
    FrameAssembler assembler(64 * 12);
    const Bytes before = frames(0, 2);
    std::memcpy(assembler.read_target(), before.data(), 18);
    assembler.commit(18);
    std::vector<std::uint16_t> block(64 * 5);
    EXPECT_EQ(assembler.assemble(block.data(), 64), 1u);
    assembler.restart();
    EXPECT_EQ(assembler.pending(), 0u);
    EXPECT_EQ(assembler.dropped_bytes(), 6u) << "the held half frame counts as dropped";
    const Bytes after = frames(100, 103);
    const Bytes tail(after.begin() + 6, after.end());
    std::memcpy(assembler.read_target(), tail.data(), tail.size());
    assembler.commit(tail.size());
    ASSERT_EQ(assembler.assemble(block.data(), 64), 1u);
    EXPECT_EQ(block[0], 101);
}

}  // namespace
