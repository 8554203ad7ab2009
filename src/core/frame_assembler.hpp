// Cuts the board's byte stream into 12-byte frames and copies each checked frame's samples into
// rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

// Owns the reader's byte buffer: the bytes carried over from earlier reads followed by the space
// the next read goes to. A frame is the sync pair F0 0F and ten payload bytes (five little-endian
// 16-bit samples). A frame is checked when its own sync pair is in place and the next frame's pair
// follows exactly 12 bytes later.
//
// Guarantees, whatever the split of the stream into reads (frames and pairs may be split at any
// byte):
// - Soundness: only checked frames become rows, in stream order, each once; a frame that lost or
//   gained bytes never becomes a row, and neither does a frame whose successor never arrived.
// - Completeness with one consistent phase: where no two checked frames overlap (no look-alike
//   pair runs 12 bytes apart beside the frames), every checked frame becomes a row, however often
//   the phase moves (torn frames, garbage, damaged pairs, bytes gained) and however many breaks
//   the held bytes span. Only the last frames held may wait for the bytes that decide them.
// - Look-alikes: while two phases are equally consistent (a sample whose bytes are F0 0F puts a
//   look-alike pair at a fixed offset in every frame) it commits to neither and waits for bytes
//   that tell them apart, dropping the oldest only when it holds 4 KiB or half its buffer. Where
//   the phase the stream had before a break runs again alongside a look-alike, that old phase
//   wins: a damaged pair does not move the phase.
//
// Alignment. While locked, every frame start is known. When a check fails, the assembler looks
// for the alignment again over the bytes it holds: it commits to the earliest checked frame whose
// run of pairs is more consistent than every run of another phase competing for the same bytes.
// Bytes that belong to no checked frame are dropped and counted.
// Thread contract: thread-bound; used by one reader thread at a time.
class FrameAssembler {
public:
    static constexpr std::size_t frame_size = 12;
    static constexpr std::size_t samples_per_frame = 5;
    static constexpr std::uint8_t sync_first = 0xF0;
    static constexpr std::uint8_t sync_second = 0x0F;

    // How checked frames become rows: byte shuffles four frames at a time where the processor has
    // them (SSSE3), or one frame at a time. Both give the same rows for every input.
    enum class Kernel { vector, scalar };

    // Allocates the buffer once: room for reads of up to `max_read` bytes plus the carry.
    explicit FrameAssembler(std::size_t max_read, Kernel kernel = Kernel::vector);

    // Whether this processor runs the vector kernel (else Kernel::vector falls back to scalar).
    static bool vector_available() noexcept;

    // A break in the stream (a purge, a raw read, a failed read, a new run after the board went
    // away): the bytes held are not continued by the next read, so they are dropped (counted),
    // and the phase is unknown again.
    void restart() noexcept;

    // Bytes the next read should ask for so that it completes `rows_wanted` rows with no more
    // reads (whole frames plus the next frame's sync pair); at least one frame, at most the room.
    std::size_t next_read_size(std::size_t rows_wanted) const noexcept;
    // Where the next read stores its bytes, and how many fit there.
    std::uint8_t* read_target() noexcept { return buffer_.data() + end_; }
    std::size_t room() const noexcept { return buffer_.size() - end_; }
    // `n` bytes (at most room()) arrived at read_target().
    void commit(std::size_t n) noexcept;

    // Copies checked frames into up to `rows_free` rows of 5 samples starting at `rows`;
    // returns how many rows were written. Bytes it cannot judge yet stay for the next read.
    std::size_t assemble(std::uint16_t* rows, std::size_t rows_free) noexcept;
    // Whether the first row written by the last assemble call began in bytes of an earlier read
    // than the last one committed.
    bool first_row_began_earlier() const noexcept { return first_row_began_earlier_; }

    // Bytes held for the next read.
    std::size_t pending() const noexcept { return end_ - begin_; }
    // Times alignment was lost, and bytes dropped (outside any checked frame) since construction.
    std::uint64_t resyncs() const noexcept { return resyncs_; }
    std::uint64_t dropped_bytes() const noexcept { return dropped_bytes_; }

private:
    // Rows copied, and where the copy stopped: at the first frame whose successor's pair is not
    // in place or not yet held, or when the rows ran out.
    struct Copied {
        std::size_t rows;
        std::size_t end;
    };
    static Copied copy_run_scalar(const std::uint8_t* bytes, std::size_t pos, std::size_t end,
                                  std::uint16_t* rows, std::size_t rows_free) noexcept;
    static Copied copy_run_vector(const std::uint8_t* bytes, std::size_t pos, std::size_t end,
                                  std::uint16_t* rows, std::size_t rows_free) noexcept;

    // A run of sync pairs 12 bytes apart: its first pair, the first position of its phase past
    // it that holds no pair (`open_reach` when the held bytes end first), and its pairs.
    struct Run {
        std::size_t start = 0;
        std::size_t reach = 0;
        std::size_t pairs = 0;
    };
    static constexpr std::size_t open_reach = std::numeric_limits<std::size_t>::max();
    // The first run of at least two pairs at positions from, from + 12, ... that starts before
    // `before` (pairs 0 if none).
    Run first_checked_run(std::size_t from, std::size_t before) const noexcept;
    // The run at q's phase that holds q - 12 or starts at q (pairs 0 if neither is a pair).
    Run run_through(std::size_t q) const noexcept;
    // Searches the held bytes for the alignment; false when they cannot decide it yet.
    bool resync() noexcept;
    bool pair_at(std::size_t pos) const noexcept {
        return buffer_[pos] == sync_first && buffer_[pos + 1] == sync_second;
    }
    void drop_to(std::size_t pos) noexcept;
    // Locks on the frame at `pos`, dropping the bytes before it; returns true.
    bool commit_to(std::size_t pos) noexcept;
    std::size_t phase_of(std::size_t pos) const noexcept { return (base_ + pos) % frame_size; }
    static void copy_frame(const std::uint8_t* frame, std::uint16_t* row) noexcept;
    // Moves the held bytes to the front so that reads always have the full room.
    void compact() noexcept;

    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;   // first byte not yet consumed
    std::size_t end_ = 0;     // one past the last byte read
    std::size_t fresh_ = 0;   // first byte of the last read
    std::uint64_t base_ = 0;  // stream position of buffer_[0], counted from the last break
    bool locked_ = false;     // begin_ is a frame start whose sync pair is in place
    // The stream position of frame starts modulo 12 while it was last locked, if it has been
    // locked since the last break.
    std::optional<std::size_t> phase_;
    bool first_row_began_earlier_ = false;
    bool vector_;
    std::uint64_t resyncs_ = 0;
    std::uint64_t dropped_bytes_ = 0;
};
