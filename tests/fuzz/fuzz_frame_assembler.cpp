// libFuzzer target for the frame assembler. The input's first two bytes choose the read size and
// the block size, the rest is the byte stream, fed through the reader's cycle. Oracles: every row
// that comes out is a checked frame of the input (its own sync pair, its ten payload bytes, the
// next frame's pair 12 bytes on), rows come out in stream order without overlapping, and the
// vector kernel gives exactly the scalar kernel's rows.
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
    return 0;
}
