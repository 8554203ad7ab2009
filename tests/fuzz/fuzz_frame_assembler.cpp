// libFuzzer target for the frame assembler. The input's first two bytes choose the read size and
// the block size, the rest is the byte stream, fed through the reader's cycle. Oracles: every row
// that comes out is a checked frame of the input (its own sync pair, its ten payload bytes, the
// next frame's pair 12 bytes on), rows come out in stream order without overlapping, and the
// vector kernel gives exactly the scalar kernel's rows. When the input has one consistent phase
// (no two of its checked frames overlap, so no look-alike competes with a frame anywhere), every
// checked frame comes out, except near the end where what competes with it is not known yet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_assembler.hpp"

namespace {

constexpr std::size_t frame = FrameAssembler::frame_size;

bool pair_at(const std::uint8_t* bytes, std::size_t size, std::size_t pos) {
    return pos + 2 <= size && bytes[pos] == FrameAssembler::sync_first &&
           bytes[pos + 1] == FrameAssembler::sync_second;
}

// The first position >= from where `row` is a checked frame of the stream; SIZE_MAX if none.
std::size_t find_checked(const std::uint8_t* bytes, std::size_t size, std::size_t from,
                         const std::uint16_t* row) {
    for (std::size_t q = from; q + frame + 2 <= size; ++q) {
        if (pair_at(bytes, size, q) && pair_at(bytes, size, q + frame) &&
            std::memcmp(bytes + q + 2, row, frame - 2) == 0) {
            return q;
        }
    }
    return SIZE_MAX;
}

// Whether rows are exactly the payloads of the input's checked frames in order, when no two of
// them overlap: all of them, except that those too near the end may be missing. What competes
// with the frame at p is known 38 bytes on: a pair inside it (before p + 12) runs on or not 14
// bytes later, and the phase that failed just before it (at p + 11 at the latest) runs again or
// not by its next two positions. Inputs with overlapping checked frames have two consistent
// phases somewhere: true for those.
bool complete_if_one_phase(const std::uint8_t* bytes, std::size_t size,
                           const std::vector<std::uint16_t>& rows) {
    std::vector<std::size_t> checked;
    for (std::size_t q = 0; q + frame + 2 <= size; ++q) {
        if (pair_at(bytes, size, q) && pair_at(bytes, size, q + frame)) {
            if (!checked.empty() && q < checked.back() + frame) {
                return true;
            }
            checked.push_back(q);
        }
    }
    const std::size_t count = rows.size() / FrameAssembler::samples_per_frame;
    std::size_t decided = 0;
    while (decided < checked.size() && checked[decided] + 3 * frame + 2 <= size) {
        ++decided;
    }
    if (count < decided || count > checked.size()) {
        return false;
    }
    for (std::size_t r = 0; r < count; ++r) {
        if (std::memcmp(bytes + checked[r] + 2, rows.data() + r * 5, frame - 2) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

std::vector<std::uint16_t> assemble(const std::uint8_t* stream, std::size_t length,
                                    std::size_t split, std::size_t rows_per_block,
                                    FrameAssembler::Kernel kernel) {
    FrameAssembler assembler(512, kernel);
    std::vector<std::uint16_t> block(rows_per_block * FrameAssembler::samples_per_frame);
    std::vector<std::uint16_t> rows;
    std::size_t filled = 0;
    std::size_t pos = 0;
    for (;;) {
        filled += assembler.assemble(block.data() + filled * 5, rows_per_block - filled);
        if (filled == rows_per_block) {
            rows.insert(rows.end(), block.begin(), block.end());
            filled = 0;
            continue;
        }
        if (pos == length) {
            break;
        }
        const std::size_t n =
            std::min({assembler.next_read_size(rows_per_block - filled), split, length - pos});
        if (n == 0 || n > assembler.room()) {
            std::abort();  // the assembler must always leave room for a read
        }
        std::memcpy(assembler.read_target(), stream + pos, n);
        assembler.commit(n);
        pos += n;
    }
    rows.insert(rows.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(filled * 5));
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t split = 1 + data[0];
    const std::size_t rows_per_block = 1 + data[1] % 64;
    const std::uint8_t* stream = data + 2;
    const std::size_t length = size - 2;

    const std::vector<std::uint16_t> rows =
        assemble(stream, length, split, rows_per_block, FrameAssembler::Kernel::scalar);
    if (assemble(stream, length, split, rows_per_block, FrameAssembler::Kernel::vector) != rows) {
        std::abort();  // the kernels disagree
    }
    std::size_t from = 0;
    for (std::size_t r = 0; r * 5 < rows.size(); ++r) {
        const std::size_t at = find_checked(stream, length, from, rows.data() + r * 5);
        if (at == SIZE_MAX) {
            std::abort();  // a row that is no checked frame of the input, or out of order
        }
        from = at + frame;
    }
    if (!complete_if_one_phase(stream, length, rows)) {
        std::abort();  // one consistent phase, and a checked frame missing
    }
    return 0;
}
