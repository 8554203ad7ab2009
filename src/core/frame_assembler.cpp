// Frame checks, alignment search and the payload copy of the reader thread.
#include "frame_assembler.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

// A decision on the frame at p needs its 12 bytes and the following sync pair.
constexpr std::size_t lookahead = FrameAssembler::frame_size + 2;
// Room kept beyond a read for the carried bytes of a locked stream (a few frames at most).
constexpr std::size_t carry_room = 4 * FrameAssembler::frame_size;
// The most bytes held while the alignment is undecided (about 340 frames) before the oldest are
// given up.
constexpr std::size_t undecided_limit = 4096;

}  // namespace

// Twice the largest read: while the alignment is undecided the held bytes may grow (to at most one
// read's worth) before the oldest are given up, and a full read must still fit behind them.
FrameAssembler::FrameAssembler(std::size_t max_read, Kernel kernel)
    : buffer_(2 * max_read + carry_room), vector_(kernel == Kernel::vector && vector_available()) {}

void FrameAssembler::restart() noexcept {
    dropped_bytes_ += pending();
    begin_ = 0;
    end_ = 0;
    fresh_ = 0;
    base_ = 0;
    locked_ = false;
    phase_.reset();
}

std::size_t FrameAssembler::next_read_size(std::size_t rows_wanted) const noexcept {
    const std::size_t wanted = rows_wanted * frame_size + 2;
    const std::size_t held = pending();
    const std::size_t size = wanted > held + frame_size ? wanted - held : frame_size;
    return std::min(size, room());
}

void FrameAssembler::commit(std::size_t n) noexcept {
    fresh_ = end_;
    end_ += n;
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

FrameAssembler::Copied FrameAssembler::copy_run_scalar(const std::uint8_t* bytes, std::size_t pos,
                                                       std::size_t end, std::uint16_t* rows,
                                                       std::size_t rows_free) noexcept {
    std::size_t written = 0;
    while (written < rows_free && pos + lookahead <= end && bytes[pos + frame_size] == sync_first &&
           bytes[pos + frame_size + 1] == sync_second) {
        copy_frame(bytes + pos, rows + written * samples_per_frame);
        ++written;
        pos += frame_size;
    }
    return {written, pos};
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

bool next_four_pairs_in_place(const std::uint8_t* frame) noexcept {
    // The successor pairs of four frames, 12, 24, 36 and 48 bytes on, as little-endian words.
    constexpr std::uint16_t pair = FrameAssembler::sync_first | FrameAssembler::sync_second << 8;
    std::uint16_t w[4];
    std::memcpy(&w[0], frame + 12, 2);
    std::memcpy(&w[1], frame + 24, 2);
    std::memcpy(&w[2], frame + 36, 2);
    std::memcpy(&w[3], frame + 48, 2);
    return ((w[0] ^ pair) | (w[1] ^ pair) | (w[2] ^ pair) | (w[3] ^ pair)) == 0;
}

// Four frames (48 bytes) to four rows (40 bytes): the payload bytes 2..11 of each frame, moved
// with byte shuffles across three 16-byte loads.
__attribute__((target("ssse3"))) void compact_four(const std::uint8_t* in,
                                                   std::uint8_t* out) noexcept {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    // out 0..15: in 2..11, 14..15 (a) and 16..19 (b)
    const __m128i o0 = _mm_or_si128(
        _mm_shuffle_epi8(a, _mm_setr_epi8(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, -1, -1, -1, -1)),
        _mm_shuffle_epi8(
            b, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3)));
    // out 16..31: in 20..23, 26..31 (b) and 32..35, 38..39 (c)
    const __m128i o1 = _mm_or_si128(
        _mm_shuffle_epi8(b,
                         _mm_setr_epi8(4, 5, 6, 7, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1)),
        _mm_shuffle_epi8(c,
                         _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 6, 7)));
    // out 32..39: in 40..47 (c)
    const __m128i o2 = _mm_shuffle_epi8(
        c, _mm_setr_epi8(8, 9, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), o1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 32), o2);
}

}  // namespace

bool FrameAssembler::vector_available() noexcept {
    static const bool available = __builtin_cpu_supports("ssse3") != 0;
    return available;
}

FrameAssembler::Copied FrameAssembler::copy_run_vector(const std::uint8_t* bytes, std::size_t pos,
                                                       std::size_t end, std::uint16_t* rows,
                                                       std::size_t rows_free) noexcept {
    std::size_t written = 0;
    // Four frames at a time while all four successor pairs are in place; the rest, and the frame
    // whose check fails, go through the scalar loop.
    while (rows_free - written >= 4 && pos + 4 * frame_size + 2 <= end &&
           next_four_pairs_in_place(bytes + pos)) {
        compact_four(bytes + pos,
                     reinterpret_cast<std::uint8_t*>(rows + written * samples_per_frame));
        written += 4;
        pos += 4 * frame_size;
    }
    const Copied rest =
        copy_run_scalar(bytes, pos, end, rows + written * samples_per_frame, rows_free - written);
    return {written + rest.rows, rest.end};
}
#else
bool FrameAssembler::vector_available() noexcept {
    return false;
}

FrameAssembler::Copied FrameAssembler::copy_run_vector(const std::uint8_t* bytes, std::size_t pos,
                                                       std::size_t end, std::uint16_t* rows,
                                                       std::size_t rows_free) noexcept {
    return copy_run_scalar(bytes, pos, end, rows, rows_free);
}
#endif

void FrameAssembler::drop_to(std::size_t pos) noexcept {
    if (pos > begin_) {
        dropped_bytes_ += pos - begin_;
        begin_ = pos;
    }
}

bool FrameAssembler::resync() noexcept {
    // For each phase, its first run of pairs 12 bytes apart: where it starts, how far it reaches
    // (`open`: past the last byte held, so not refuted yet) and how many pairs it has. A run of
    // two pairs or more holds a checked frame.
    struct Run {
        std::size_t start = 0;
        std::size_t reach = 0;
        std::size_t pairs = 0;
    };
    constexpr std::size_t open = std::numeric_limits<std::size_t>::max();
    std::array<Run, frame_size> runs{};
    for (std::size_t r = 0; r < frame_size; ++r) {
        Run run;
        run.reach = open;
        for (std::size_t q = begin_ + r; q + 2 <= end_; q += frame_size) {
            if (pair_at(q)) {
                run.start = run.pairs++ == 0 ? q : run.start;
            } else if (run.pairs > 0) {
                run.reach = q;
                break;
            }
        }
        runs[phase_of(begin_ + r)] = run;
    }

    if (phase_) {
        const Run& old = runs[*phase_];
        if (old.pairs >= 2) {
            // The phase the stream had before the break runs again: a damaged pair or a burst
            // of garbage does not move it.
            return commit_to(old.start);
        }
        // Past the position that failed, the old phase has found no non-pair yet: it may still
        // run again, so wait for the bytes that tell.
        std::size_t q = begin_;
        while (phase_of(q) != *phase_) {
            ++q;
        }
        bool refuted = false;
        for (q += frame_size; q + 2 <= end_; q += frame_size) {
            refuted = refuted || !pair_at(q);
        }
        if (!refuted) {
            return false;
        }
    }

    // Where phase b is first seen to fail inside phase a's run (`open` when it is not): the
    // non-pair just before b's own run (a phase's first run is preceded by a non-pair once past
    // the held bytes' first frame), or the non-pair that ends b's run.
    const auto first_failure_within = [this](const Run& b, const Run& a) {
        const auto inside = [&a](std::size_t pos) { return pos >= a.start && pos < a.reach; };
        if (b.start >= begin_ + frame_size && inside(b.start - frame_size)) {
            return b.start - frame_size;
        }
        if (b.reach != open && inside(b.reach)) {
            return b.reach;
        }
        return open;
    };
    // Commit to the earliest run that is more consistent than every phase competing for the same
    // bytes: each of them fails inside its run before it fails inside theirs.
    const auto overlap = [](const Run& a, const Run& b) {
        return b.start < a.reach && a.start < b.reach;
    };
    std::array<const Run*, frame_size> order{};
    std::size_t candidates = 0;
    // Kept in order of start as they are found: at most frame_size of them, and std::sort here
    // makes g++ -O3 warn (-Warray-bounds) about its paths for more than 16 elements.
    for (const Run& run : runs) {
        if (run.pairs >= 2) {
            std::size_t i = candidates++;
            for (; i > 0 && order[i - 1]->start > run.start; --i) {
                order[i] = order[i - 1];
            }
            order[i] = &run;
        }
    }
    for (std::size_t i = 0; i < candidates; ++i) {
        const Run& a = *order[i];
        bool beats_all = true;
        for (const Run& b : runs) {
            if (&b != &a && b.pairs > 0 && overlap(a, b) &&
                first_failure_within(b, a) >= first_failure_within(a, b)) {
                beats_all = false;
                break;
            }
        }
        if (beats_all) {
            return commit_to(a.start);
        }
    }
    if (candidates > 0) {
        // Several phases hold up equally well: wait for bytes that tell them apart, but only so
        // long. Every read repeats this search over the held bytes, and the next read needs room.
        const std::size_t limit = std::min(undecided_limit, (buffer_.size() - carry_room) / 2);
        if (pending() > limit) {
            drop_to(end_ - limit / 2);
        }
    } else if (end_ >= begin_ + lookahead) {
        // No checked frame anywhere: only the last bytes, which may still begin one, are kept.
        drop_to(end_ - lookahead + 1);
    }
    return false;
}

bool FrameAssembler::commit_to(std::size_t pos) noexcept {
    drop_to(pos);
    locked_ = true;
    phase_ = phase_of(begin_);
    return true;
}

std::size_t FrameAssembler::assemble(std::uint16_t* rows, std::size_t rows_free) noexcept {
    std::size_t written = 0;
    first_row_began_earlier_ = false;
    while (written < rows_free) {
        if (!locked_ && !resync()) {
            break;
        }
        // The hot loop works on locals: the payload copies are byte stores, which the compiler
        // must otherwise assume to overwrite the members.
        const std::uint8_t* const bytes = buffer_.data();
        std::size_t pos = begin_;
        const std::size_t end = end_;
        if (written == 0) {
            first_row_began_earlier_ = pos < fresh_;
        }
        const Copied run =
            vector_ ? copy_run_vector(bytes, pos, end, rows + written * samples_per_frame,
                                      rows_free - written)
                    : copy_run_scalar(bytes, pos, end, rows + written * samples_per_frame,
                                      rows_free - written);
        written += run.rows;
        pos = run.end;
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

void FrameAssembler::compact() noexcept {
    if (begin_ == 0) {
        return;
    }
    const std::size_t held = pending();
    if (held > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, held);
    }
    base_ += begin_;
    fresh_ = fresh_ > begin_ ? fresh_ - begin_ : 0;
    begin_ = 0;
    end_ = held;
}
