// Frame checks, alignment search and the payload copy of the reader thread.
#include "frame_assembler.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// A decision on the frame at p needs its 12 bytes and the following sync pair.
constexpr std::size_t lookahead = FrameAssembler::frame_size + 2;
// Carried bytes never exceed a few frames (see next_read_size); this is the room kept for them.
constexpr std::size_t carry_room = 4 * FrameAssembler::frame_size;

}  // namespace

FrameAssembler::FrameAssembler(std::size_t max_read) : buffer_(max_read + carry_room) {}

void FrameAssembler::restart() noexcept {
    begin_ = 0;
    end_ = 0;
    locked_ = false;
}

std::size_t FrameAssembler::next_read_size(std::size_t rows_wanted) const noexcept {
    const std::size_t wanted = rows_wanted * frame_size + 2;
    const std::size_t held = pending();
    const std::size_t size = wanted > held + frame_size ? wanted - held : frame_size;
    return std::min(size, room());
}

void FrameAssembler::copy_frame(const std::uint8_t* frame, std::uint16_t* row) noexcept {
    const std::uint8_t* payload = frame + 2;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(row, payload, samples_per_frame * 2);
    } else {
        for (std::size_t k = 0; k < samples_per_frame; ++k) {
            row[k] = static_cast<std::uint16_t>(payload[2 * k] | (payload[2 * k + 1] << 8));
        }
    }
}

bool FrameAssembler::resync() noexcept {
    std::size_t pos = begin_;
    for (; pos + lookahead <= end_; ++pos) {
        if (pair_at(pos) && pair_at(pos + frame_size)) {
            dropped_bytes_ += pos - begin_;
            begin_ = pos;
            locked_ = true;
            return true;
        }
    }
    // The positions from `pos` on cannot be judged before more bytes arrive.
    dropped_bytes_ += pos - begin_;
    begin_ = pos;
    return false;
}

std::size_t FrameAssembler::assemble(std::uint16_t* rows, std::size_t rows_free) noexcept {
    std::size_t written = 0;
    while (written < rows_free) {
        if (!locked_ && !resync()) {
            break;
        }
        // The hot loop works on locals: the payload copies are byte stores, which the compiler
        // must otherwise assume to overwrite the members.
        const std::uint8_t* const bytes = buffer_.data();
        std::size_t pos = begin_;
        const std::size_t end = end_;
        while (written < rows_free && pos + lookahead <= end &&
               bytes[pos + frame_size] == sync_first &&
               bytes[pos + frame_size + 1] == sync_second) {
            copy_frame(bytes + pos, rows + written * samples_per_frame);
            ++written;
            pos += frame_size;
        }
        begin_ = pos;
        if (written == rows_free || pos + lookahead > end) {
            break;
        }
        // The next frame does not start 12 bytes on: this frame lost or gained bytes, or the
        // next pair is damaged. Either way this frame cannot be trusted.
        ++resyncs_;
        ++dropped_bytes_;
        ++begin_;
        locked_ = false;
    }
    compact();
    return written;
}

std::size_t FrameAssembler::finish(std::uint16_t* rows, std::size_t rows_free) noexcept {
    if (rows_free == 0 || begin_ + frame_size > end_ || !pair_at(begin_)) {
        return 0;
    }
    // What did arrive of the next frame must still fit a frame start.
    if ((begin_ + lookahead <= end_ && !pair_at(begin_ + frame_size)) ||
        (begin_ + frame_size < end_ && buffer_[begin_ + frame_size] != sync_first)) {
        return 0;
    }
    copy_frame(buffer_.data() + begin_, rows);
    begin_ += frame_size;
    locked_ = false;
    return 1;
}

void FrameAssembler::compact() noexcept {
    if (begin_ == 0) {
        return;
    }
    const std::size_t held = pending();
    if (held > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, held);
    }
    begin_ = 0;
    end_ = held;
}
