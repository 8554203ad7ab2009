// Contracts of BlockHandle: a released handle gives its block back to its home channel, by move.
#include "block_channel.hpp"

#include <chrono>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Copying is refused at compile time. Handles change hands only by move, and the tests below check
// that a move empties its source.
static_assert(!std::is_copy_constructible_v<BlockHandle> &&
              !std::is_copy_assignable_v<BlockHandle>);

// Two separate channels let a test tell which home a released block went to.
struct Homes : ::testing::Test {
    std::shared_ptr<BlockChannel> a = std::make_shared<BlockChannel>();
    std::shared_ptr<BlockChannel> b = std::make_shared<BlockChannel>();

    // The home is the address of the fixture's pointer itself, so tests compare it with &a or &b.
    // Every block here is 5 columns wide.
    BlockHandle received_into(std::shared_ptr<BlockChannel>& home, std::uint64_t rows) {
        return BlockHandle(Block(rows, 5), &home);
    }
};

TEST_F(Homes, HandleWithoutBlockHasNoHomeAndReleasesNothing) {
    {
        // Without a block the given home is dropped. a staying empty shows that neither this
        // handle nor a default one pushes anything on release.
        BlockHandle empty(std::nullopt, &a);
        EXPECT_FALSE(empty.block);
        EXPECT_EQ(empty.home, nullptr);
    }
    {
        BlockHandle defaulted;
    }
    EXPECT_EQ(a->size(), 0u);
}

TEST_F(Homes, ReleaseMovesTheVeryBlockHome) {
    const std::uint16_t* storage = nullptr;
    {
        // Rows 3 and filled 2, together with the saved storage pointer, let the test confirm that
        // the very block came back, not a copy.
        BlockHandle handle = received_into(a, 3);
        handle.block->filled = 2;
        storage = handle.block->storage();
        // If the emptied source also released, a would hold two blocks instead of one.
        BlockHandle moved(std::move(handle));  // the moved-from handle must release nothing
        EXPECT_FALSE(handle.block);
    }
    ASSERT_EQ(a->size(), 1u);
    auto back = a->pop(0ns);
    EXPECT_EQ(back->storage(), storage);
    EXPECT_EQ(back->filled, 2u);
}

TEST_F(Homes, MoveAssignmentReleasesTheTargetsBlockFirstAndSelfAssignmentKeepsIt) {
    BlockHandle target = received_into(a, 1);
    BlockHandle source = received_into(b, 2);
    // target first sends its own 1-row block to a, then takes the 2-row block and its home b.
    target = std::move(source);
    EXPECT_EQ(a->size(), 1u);
    EXPECT_EQ(a->pop(0ns)->rows, 1u);
    EXPECT_FALSE(source.block);
    EXPECT_EQ(source.home, nullptr);
    ASSERT_TRUE(target.block);
    EXPECT_EQ(target.block->rows, 2u);
    EXPECT_EQ(target.home, &b);

    BlockHandle& self = target;
    // Self move-assignment must not release the held block, so b stays empty.
    target = std::move(self);
    ASSERT_TRUE(target.block);
    EXPECT_EQ(b->size(), 0u);

    target.reset();
    EXPECT_FALSE(target.block);
    EXPECT_EQ(b->size(), 1u);
}

TEST_F(Homes, ClosedHomeLeavesItsContentsAlone) {
    // Release into a closed home adds nothing, so a keeps only the 7-row block pushed before
    // closing.
    a->push(Block(7, 5));
    a->close();
    {
        BlockHandle handle = received_into(a, 1);
    }
    EXPECT_EQ(a->size(), 1u);
    EXPECT_EQ(a->pop(0ns)->rows, 7u);
}

}  // namespace
