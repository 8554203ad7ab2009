// The channel of sample blocks and the handle that gives a received block back to its home.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "block.hpp"
#include "channels/fixed_size_queue.hpp"

using BlockChannel =
    channels::details::_fixed_size_queue<Block, 64, channels::full_policy::overwrite_last>;

// Holds one received block (or none) and points at the board's shared-pointer member of the
// channel that takes it back. Releasing the handle (destruction, move assignment, reset) pushes
// the block into that channel; a block that a closed home refuses is destroyed with the handle.
// `home` points into the board, so a handle must not outlive its board. Move-only.
// Thread contract: thread-bound to its holder; the push itself is thread-safe.
struct BlockHandle {
    std::optional<Block> block;
    std::shared_ptr<BlockChannel>* home = nullptr;

    BlockHandle() noexcept = default;
    // The home is kept only when a block came.
    BlockHandle(std::optional<Block> received,
                std::shared_ptr<BlockChannel>* home_channel) noexcept;

    BlockHandle(const BlockHandle&) = delete;
    BlockHandle& operator=(const BlockHandle&) = delete;
    BlockHandle(BlockHandle&& other) noexcept;
    // Releases this handle's block first; self-assignment changes nothing.
    BlockHandle& operator=(BlockHandle&& other) noexcept;
    ~BlockHandle();

    // Gives the block back to its home now; the handle is empty afterwards.
    void reset() noexcept;

private:
    void take_block_of(BlockHandle& other) noexcept;
};
