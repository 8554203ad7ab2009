// Contracts of the sample block: zeroed storage, row-major layout, ownership moves without copies.
#include "dynamic_array_2d.hpp"

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

using Block16 = DynamicArray2D<std::uint16_t>;

// Ownership only moves, and moving cannot throw.
static_assert(!std::is_copy_constructible_v<Block16> && !std::is_copy_assignable_v<Block16>);
static_assert(std::is_nothrow_move_constructible_v<Block16> &&
              std::is_nothrow_move_assignable_v<Block16>);

TEST(DynamicArray2D, NewBlockIsZeroedRowMajorAndUnfilled) {
    // 3 rows by 5 columns gives 15 zeroed elements, with none marked filled.
    Block16 block(3, 5);
    EXPECT_EQ(block.rows, 3u);
    EXPECT_EQ(block.cols, 5u);
    EXPECT_EQ(block.filled, 0u);
    ASSERT_EQ(block.data.size(), 15u);
    for (std::uint64_t r = 0; r < 3; ++r) {
        for (std::uint64_t c = 0; c < 5; ++c) {
            EXPECT_EQ(block(r, c), 0);
        }
    }
    // Row-major layout puts (1,2) at index 1*5+2 = 7, and one row down is cols = 5 elements
    // further.
    block(1, 2) = 7;
    EXPECT_EQ(block.data[1 * 5 + 2], 7);
    EXPECT_EQ(&block(2, 2) - &block(1, 2), 5);
    EXPECT_EQ(block.storage(), &block(0, 0));
}

TEST(DynamicArray2D, EmptyShapeHoldsNothing) {
    // 0 rows times 5 columns allocates nothing, so capacity is 0.
    Block16 block(0, 5);
    EXPECT_TRUE(block.data.empty());
    EXPECT_EQ(block.data.capacity(), 0u);
}

TEST(DynamicArray2D, MoveHandsOverTheVeryStorageAndEmptiesTheSource) {
    Block16 source(4, 5);
    source.filled = 3;
    // The last element, (3,4) at index 19, checks that the contents travel with the buffer.
    source(3, 4) = 0xBEEF;
    const std::uint16_t* storage = source.storage();

    // The buffer pointer is taken over as is, and the source drops to a 0 by 0 shape with no
    // capacity.
    Block16 moved(std::move(source));
    EXPECT_EQ(moved.storage(), storage);
    EXPECT_EQ(moved.rows, 4u);
    EXPECT_EQ(moved.filled, 3u);
    EXPECT_EQ(moved(3, 4), 0xBEEF);
    EXPECT_EQ(source.rows, 0u);
    EXPECT_EQ(source.cols, 0u);
    EXPECT_EQ(source.filled, 0u);
    EXPECT_EQ(source.data.capacity(), 0u);

    Block16 target(2, 5);
    // Move assignment discards target's own 2 by 5 buffer and empties moved the same way.
    target = std::move(moved);
    EXPECT_EQ(target.storage(), storage);
    EXPECT_EQ(target.rows, 4u);
    EXPECT_EQ(target.filled, 3u);
    EXPECT_EQ(moved.rows, 0u);
    EXPECT_EQ(moved.cols, 0u);
    EXPECT_EQ(moved.filled, 0u);
    EXPECT_EQ(moved.data.capacity(), 0u);

    Block16& self = target;
    // Self move-assignment keeps the buffer and the shape.
    target = std::move(self);
    EXPECT_EQ(target.storage(), storage);
    EXPECT_EQ(target.rows, 4u);
}

TEST(DynamicArray2D, ShapeWhoseElementCountWrapsIsRefused) {
    // 2^63 * 5 wraps 64 bits to a small number; it must not become a small allocation.
    EXPECT_THROW(Block16(std::uint64_t{1} << 63, 5), std::length_error);
}

}  // namespace
