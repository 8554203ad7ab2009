// Frame assembly over known streams: every stream is fed in many read sizes and block sizes, and
// exactly the frames that arrived whole and in step must come out, in order, whatever the split.
#include "frame_assembler.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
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

Bytes frame_of(const Row& row) {
    Bytes f{0xF0, 0x0F};
    for (std::uint16_t s : row) {
        f.push_back(static_cast<std::uint8_t>(s & 0xFF));
        f.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    return f;
}

Bytes frame(int k, bool false_sync = false) {
    return frame_of(samples_of(k, false_sync));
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
// assembler asks for, at most `splits[i]` bytes for the i-th read, cycling through `splits`) up to
// the stream's end. The frame still waiting for its successor's pair at the end is never checked,
// so it never becomes a row.
std::vector<Row> assemble_stream(const Bytes& stream, const std::vector<std::size_t>& splits,
                                 std::size_t rows_per_block,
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
    std::size_t reads = 0;
    for (;;) {
        filled += assembler.assemble(block.data() + filled * 5, rows_per_block - filled);
        if (filled == rows_per_block) {
            hand_on();
            continue;
        }
        if (pos == stream.size()) {
            break;
        }
        const std::size_t n = std::min({assembler.next_read_size(rows_per_block - filled),
                                        splits[reads++ % splits.size()], stream.size() - pos});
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
        // Two torn frames move the phase and back: the frames between them are in step too,
        // although the old phase runs again within the same bytes.
        c.push_back({"phase_moves_and_comes_back",
                     frames(0, 40,
                            [](int k, Bytes& f) {
                                if (k == 10 || k == 20)
                                    f.resize(6);
                            }),
                     all_but(0, 39, {10, 20})});
        // Garbage holds a lone pair at the phase of the frames after it, 24 bytes before them:
        // that phase's run behind the lone pair still counts.
        c.push_back({"lone_pair_before_new_phase",
                     frames(0, 40,
                            [](int k, Bytes& f) {
                                if (k == 17) {
                                    Bytes garbage(29, 0x55);
                                    garbage[5] = 0xF0;
                                    garbage[6] = 0x0F;
                                    f.insert(f.begin(), garbage.begin(), garbage.end());
                                }
                            }),
                     all_but(0, 39, {16})});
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
    EXPECT_EQ(assemble_stream(c.stream, {split}, rows_per_block), expected) << c.name;
    EXPECT_EQ(assemble_stream(c.stream, {split}, rows_per_block, FrameAssembler::Kernel::scalar),
              expected)
        << c.name << " (scalar kernel)";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameAssembly,
    ::testing::Combine(::testing::Range<std::size_t>(0, stream_cases().size()),
                       // one read per block, odd sizes that split frames and sync pairs, a packet
                       ::testing::Values(SIZE_MAX, 1, 5, 7, 13, 29, 510),
                       ::testing::Values(1, 3, 64)),
    [](const auto& info) {
        const std::size_t split = std::get<1>(info.param);
        return stream_cases()[std::get<0>(info.param)].name + "_split_" +
               (split == SIZE_MAX ? std::string("none") : std::to_string(split)) + "_rows_" +
               std::to_string(std::get<2>(info.param));
    });

// The virtual board's counter frame (src/vusb/board.cpp), written out again so that this suite
// needs no USB: frame k carries k's low and middle 16 bits, its inverted low bits, a multiplicative
// hash of k and k's high bits. Its payload holds a look-alike pair now and then, never two 12
// bytes apart (the premise test below checks the script for that).
Row counter_row(std::uint64_t k) {
    return {static_cast<std::uint16_t>(k & 0xFFFF), static_cast<std::uint16_t>((k >> 16) & 0xFFFF),
            static_cast<std::uint16_t>(~k & 0xFFFF),
            static_cast<std::uint16_t>((k * 0x9E37u) & 0xFFFF),
            static_cast<std::uint16_t>((k >> 32) & 0xFFFF)};
}

bool pair_at(const Bytes& bytes, std::size_t pos) {
    return pos + 2 <= bytes.size() && bytes[pos] == 0xF0 && bytes[pos + 1] == 0x0F;
}

// A counter board's frames with damage at random sites, and the frames it leaves deliverable: a
// frame whose own sync pair is in place and whose successor's pair follows 12 bytes on.
struct DamagedScript {
    Bytes stream;
    std::vector<std::size_t> deliverable_starts;
    std::vector<Row> deliverable;
};

DamagedScript damaged_counter_script(std::size_t frame_count, std::size_t sites,
                                     std::uint32_t seed) {
    enum Damage { none, torn, garbage, damaged_pair, reversed_pair, extra_byte, lone_f0, kinds };
    std::mt19937 rng(seed);
    const auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const auto any_byte = [&below] { return static_cast<std::uint8_t>(below(256)); };
    std::vector<int> damage(frame_count, none);
    for (std::size_t i = 0; i < sites; ++i) {
        damage[below(frame_count)] = static_cast<int>(1 + below(kinds - 1));
    }
    DamagedScript script;
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < frame_count; ++k) {
        Bytes f = frame_of(counter_row(k));
        switch (damage[k]) {
            case torn:  // the frame's tail lost: 1 to 11 of its bytes remain
                f.resize(1 + below(11));
                break;
            case garbage:  // 1 to 40 bytes of garbage before the frame, sync bytes over-represented
                for (std::size_t n = 1 + below(40); n > 0; --n) {
                    const std::size_t pick = below(8);
                    script.stream.push_back(pick == 0 ? 0xF0 : pick == 1 ? 0x0F : any_byte());
                }
                break;
            case damaged_pair:
                f[below(2)] ^= static_cast<std::uint8_t>(1 + below(255));
                break;
            case reversed_pair:
                std::swap(f[0], f[1]);
                break;
            case extra_byte:
                f.insert(f.begin() + static_cast<std::ptrdiff_t>(2 + below(10)), any_byte());
                break;
            case lone_f0:
                script.stream.push_back(0xF0);
                break;
            default:
                break;
        }
        starts.push_back(script.stream.size());
        script.stream.insert(script.stream.end(), f.begin(), f.end());
    }
    for (std::size_t k = 0; k + 1 < frame_count; ++k) {
        if (pair_at(script.stream, starts[k]) && starts[k + 1] == starts[k] + 12 &&
            pair_at(script.stream, starts[k + 1])) {
            script.deliverable_starts.push_back(starts[k]);
            script.deliverable.push_back(counter_row(k));
        }
    }
    return script;
}

// 200,000 frames with 600 damage sites; every pair run in it is one of its frames' phases.
const DamagedScript& damaged_script() {
    static const DamagedScript script = damaged_counter_script(200'000, 600, 20261213);
    return script;
}

// How many leading rows `got` and `want` share.
std::size_t common_prefix(const std::vector<Row>& got, const std::vector<Row>& want) {
    return static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
}

struct ReadPattern {
    std::string name;
    std::vector<std::size_t> splits;
    std::size_t rows_per_block;
};

void PrintTo(const ReadPattern& pattern, std::ostream* out) {
    *out << pattern.name;
}

class FrameAssemblyAfterDamage : public ::testing::TestWithParam<ReadPattern> {};

TEST(FrameAssemblyAfterDamage, ScriptHasOneConsistentPhase) {
    // The premise of the completeness test: the only checked frames anywhere in the script (two
    // pairs 12 bytes apart) are its deliverable frames, so no second alignment competes.
    const DamagedScript& script = damaged_script();
    std::vector<std::size_t> checked;
    for (std::size_t p = 0; p + 14 <= script.stream.size(); ++p) {
        if (pair_at(script.stream, p) && pair_at(script.stream, p + 12)) {
            checked.push_back(p);
        }
    }
    EXPECT_EQ(checked, script.deliverable_starts);
    EXPECT_GT(script.deliverable.size(), 199'000u);
}

TEST_P(FrameAssemblyAfterDamage, DeliversEveryDeliverableFrameOnceInOrder) {
    const ReadPattern& pattern = GetParam();
    const DamagedScript& script = damaged_script();
    for (const auto kernel : {FrameAssembler::Kernel::vector, FrameAssembler::Kernel::scalar}) {
        const std::vector<Row> rows =
            assemble_stream(script.stream, pattern.splits, pattern.rows_per_block, kernel);
        EXPECT_EQ(rows.size(), script.deliverable.size());
        EXPECT_EQ(common_prefix(rows, script.deliverable), script.deliverable.size())
            << "rows agree up to there"
            << (kernel == FrameAssembler::Kernel::scalar ? " (scalar kernel)" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    ReadPatterns, FrameAssemblyAfterDamage,
    ::testing::Values(
        // the reader's steady state: one block's worth per read
        ReadPattern{"block_reads", {SIZE_MAX}, 64},
        // reads as large as the buffer allows, spanning several damage sites
        ReadPattern{"large_reads", {SIZE_MAX}, 4096},
        // odd sizes that split frames and sync pairs, with a packet and a large read among them
        ReadPattern{"mixed_sizes", {1, 7, 510, 13, 4096, 29, 2}, 64},
        ReadPattern{"small_reads", {5, 13, 7}, 3}),
    [](const auto& info) { return info.param.name; });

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
