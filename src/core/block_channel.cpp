// Release and hand-over of blocks held by a BlockHandle.
#include "block_channel.hpp"

// Kept out of line: inlined into its callers, std::optional's destructor draws false
// maybe-uninitialized warnings from g++ at -O2 and above.

BlockHandle::BlockHandle(std::optional<Block> received,
                         std::shared_ptr<BlockChannel>* home_channel) noexcept
    : block(std::move(received)), home(block ? home_channel : nullptr) {}

BlockHandle::BlockHandle(BlockHandle&& other) noexcept : home(std::exchange(other.home, nullptr)) {
    take_block_of(other);
}

BlockHandle& BlockHandle::operator=(BlockHandle&& other) noexcept {
    if (this != &other) {
        reset();
        take_block_of(other);
        home = std::exchange(other.home, nullptr);
    }
    return *this;
}

BlockHandle::~BlockHandle() {
    reset();
}

void BlockHandle::reset() noexcept {
    if (block && home != nullptr && *home) {
        (*home)->push(std::move(*block));
    }
    block.reset();
    home = nullptr;
}

void BlockHandle::take_block_of(BlockHandle& other) noexcept {
    if (other.block) {
        block.emplace(std::move(*other.block));
        other.block.reset();
    }
}
