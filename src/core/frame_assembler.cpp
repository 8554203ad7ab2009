// Frame checks, alignment search and the payload copy of the reader thread.
#include "frame_assembler.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

FrameAssembler::Run FrameAssembler::first_checked_run(std::size_t from,
                                                      std::size_t before) const noexcept {
    std::size_t start = 0;
    std::size_t pairs = 0;
    for (std::size_t q = from; q + 2 <= end_ && (pairs > 0 || q < before); q += frame_size) {
        if (pair_at(q)) {
            start = pairs++ == 0 ? q : start;
        } else if (pairs >= 2) {
            return {start, q, pairs};
        } else {
            pairs = 0;
        }
    }
    return pairs >= 2 ? Run{start, open_reach, pairs} : Run{};
}

FrameAssembler::Run FrameAssembler::run_through(std::size_t q) const noexcept {
    std::size_t start = q;
    if (q >= begin_ + frame_size && pair_at(q - frame_size)) {
        start = q - frame_size;
        while (start >= begin_ + frame_size && pair_at(start - frame_size)) {
            start -= frame_size;
        }
    } else if (q + 2 > end_ || !pair_at(q)) {
        return {};
    }
    std::size_t reach = start;
    std::size_t pairs = 0;
    for (; reach + 2 <= end_ && pair_at(reach); reach += frame_size) {
        ++pairs;
    }
    return {start, reach + 2 <= end_ ? reach : open_reach, pairs};
}

bool FrameAssembler::resync() noexcept {
    // Runs of pairs 12 bytes apart compete for the held bytes. A run reaches to the first position
    // of its phase that holds no pair (`open_reach`: past the last byte held, so not refuted yet).
    //
    // Where run x is first seen to fail inside run y (`open_reach` when it is not): the non-pair
    // just before x (a run is preceded by a non-pair once past the held bytes' first frame), or
    // the non-pair that ends x.
    const auto fails_within = [this](const Run& x, const Run& y) {
        const auto inside = [&y](std::size_t pos) { return pos >= y.start && pos < y.reach; };
        if (x.start >= begin_ + frame_size && inside(x.start - frame_size)) {
            return x.start - frame_size;
        }
        if (x.reach != open_reach && inside(x.reach)) {
            return x.reach;
        }
        return open_reach;
    };
    const auto last_pair = [](const Run& x) {
        return x.reach == open_reach ? open_reach : x.reach - frame_size;
    };
    // The old phase's first position held is where its check failed (the successor pair that was
    // not in place); old_next is its next position, where it may run again.
    std::size_t old_next = begin_;
    if (phase_) {
        while (phase_of(old_next) != *phase_) {
            ++old_next;
        }
        old_next += frame_size;
    }
    // The old phase's run as a competitor of a candidate reaching to `reach`: its first checked
    // run that starts before there or, while it has none and no non-pair since the position that
    // failed, the run it may yet begin there (open). pairs == 0 and reach == 0 when it has none.
    const auto old_run = [&](std::size_t reach) {
        if (!phase_) {
            return Run{};
        }
        Run old = first_checked_run(old_next - frame_size, reach);
        if (old.pairs == 0) {
            old.start = old_next;
            std::size_t q = old_next;
            for (; q + 2 <= end_ && pair_at(q); q += frame_size) {
                ++old.pairs;
            }
            old.reach = q + 2 > end_ ? open_reach : 0;
        }
        return old;
    };

    // Commit to the earliest checked frame whose run beats every run competing for its bytes; a
    // phase whose first checked frame lost has no second try. A run of another phase that starts
    // 12 bytes or more after the candidate fails inside it (just before its own start) before it
    // could fail inside that run; so the competitors are, for each other phase, the run that holds
    // its position in the 12 bytes before the candidate or starts inside the candidate's first
    // frame, and the old phase's run.
    std::array<bool, frame_size> tried{};
    bool undecided = false;
    for (std::size_t p = begin_; p + lookahead <= end_; ++p) {
        if (tried[phase_of(p)] || !pair_at(p) || !pair_at(p + frame_size)) {
            continue;
        }
        tried[phase_of(p)] = true;
        undecided = true;
        const Run a = run_through(p + frame_size);
        const Run old = old_run(a.reach);
        const bool have_old = old.reach == open_reach || old.pairs >= 2;
        // Two runs that hold pairs inside each other's reach both fit those bytes: there the phase
        // the stream had before the break wins (a damaged pair among look-alikes does not move
        // the phase). Otherwise the run that fails first inside the other loses; a run that fails
        // nowhere the other reaches ties, and a tie is no win.
        const auto is_old = [&](const Run& x) {
            return have_old && phase_of(x.start) == *phase_ &&
                   (x.pairs >= 2 || x.reach == open_reach);
        };
        const auto beats = [&](const Run& b) {
            if (b.start >= a.reach || a.start >= b.reach) {
                return true;
            }
            if ((is_old(a) || is_old(b)) && last_pair(a) > b.start && last_pair(b) > a.start) {
                return is_old(a);
            }
            return fails_within(b, a) < fails_within(a, b);
        };
        bool beats_all = !have_old || old.start == a.start || beats(old);
        for (std::size_t d = 1; beats_all && d < frame_size; ++d) {
            const Run b = run_through(a.start + d);
            beats_all = b.pairs == 0 || beats(b);
        }
        if (beats_all) {
            return commit_to(a.start);
        }
    }
    if (undecided) {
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
