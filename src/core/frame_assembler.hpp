// Cuts the board's byte stream into 12-byte frames and copies each checked frame's samples into
// rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Owns the reader's byte buffer: the bytes carried over from earlier reads followed by the space
// the next read goes to. A frame is the sync pair F0 0F and ten payload bytes (five little-endian
// 16-bit samples). A frame is copied only when its own sync pair is in place and the next frame's
// pair follows exactly 12 bytes later, so a frame that lost or gained bytes never becomes a row.
// When that check fails the assembler searches the held bytes for a new alignment: a pair whose
// successor pair sits 12 bytes further on. Frames and pairs may be split across reads at any
// byte; nothing that arrived is dropped except bytes outside any checked frame.
// Thread contract: thread-bound; used by one reader thread at a time.
class FrameAssembler {
public:
    static constexpr std::size_t frame_size = 12;
    static constexpr std::size_t samples_per_frame = 5;
    static constexpr std::uint8_t sync_first = 0xF0;
    static constexpr std::uint8_t sync_second = 0x0F;

    // Allocates the buffer once: room for reads of up to `max_read` bytes plus the carry.
    explicit FrameAssembler(std::size_t max_read);

    // Forgets carried bytes and alignment: for a new run, or after the chip was purged.
    void restart() noexcept;

    // Bytes the next read should ask for so that it completes `rows_wanted` rows with no more
    // reads (whole frames plus the next frame's sync pair); at least one frame, at most the room.
    std::size_t next_read_size(std::size_t rows_wanted) const noexcept;
    // Where the next read stores its bytes, and how many fit there.
    std::uint8_t* read_target() noexcept { return buffer_.data() + end_; }
    std::size_t room() const noexcept { return buffer_.size() - end_; }
    // `n` bytes (at most room()) arrived at read_target().
    void commit(std::size_t n) noexcept { end_ += n; }

    // Copies checked frames into up to `rows_free` rows of 5 samples starting at `rows`;
    // returns how many rows were written. Bytes it cannot judge yet stay for the next read.
    std::size_t assemble(std::uint16_t* rows, std::size_t rows_free) noexcept;
    // At the end of a run, or before a purge: the frame still waiting for its successor's pair
    // can never be checked against it, so it is taken on its own pair, unless what arrived of
    // the successor already contradicts it. Returns 0 or 1.
    std::size_t finish(std::uint16_t* rows, std::size_t rows_free) noexcept;

    // Bytes held for the next read.
    std::size_t pending() const noexcept { return end_ - begin_; }
    // Times alignment was lost, and bytes dropped while looking for it again.
    std::uint64_t resyncs() const noexcept { return resyncs_; }
    std::uint64_t dropped_bytes() const noexcept { return dropped_bytes_; }

private:
    // Searches the held bytes for a new alignment; false when more bytes are needed.
    bool resync() noexcept;
    bool pair_at(std::size_t pos) const noexcept {
        return buffer_[pos] == sync_first && buffer_[pos + 1] == sync_second;
    }
    static void copy_frame(const std::uint8_t* frame, std::uint16_t* row) noexcept;
    // Moves the held bytes to the front so that reads always have the full room.
    void compact() noexcept;

    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;  // first byte not yet consumed
    std::size_t end_ = 0;    // one past the last byte read
    bool locked_ = false;    // begin_ is a frame start whose sync pair is in place
    std::uint64_t resyncs_ = 0;
    std::uint64_t dropped_bytes_ = 0;
};
