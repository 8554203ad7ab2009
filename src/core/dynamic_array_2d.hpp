// The sample block: a fixed-size, row-major 2-D array that changes owner only by move.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

// Owns `rows` x `cols` elements in one vector, allocated once by the constructor and never
// resized, plus `filled`: how many rows the reader wrote since the block last left the pool, so
// that rows left over from an earlier use are never taken for fresh data. Move-only; a moved-from
// block holds 0 rows, 0 columns, no storage and 0 filled rows.
// Thread contract: none of its own; exactly one holder (a channel, a handle or a local) uses it.
template <class T>
struct DynamicArray2D {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<T> data;
    std::uint64_t filled = 0;

    DynamicArray2D() noexcept = default;

    // Zero-filled. A product rows * cols beyond the vector's reach throws std::length_error
    // instead of wrapping around to a small allocation.
    DynamicArray2D(std::uint64_t row_count, std::uint64_t col_count)
        : rows(row_count), cols(col_count), data(checked_size(row_count, col_count)) {}

    DynamicArray2D(const DynamicArray2D&) = delete;
    DynamicArray2D& operator=(const DynamicArray2D&) = delete;

    DynamicArray2D(DynamicArray2D&& other) noexcept
        : rows(std::exchange(other.rows, 0)),
          cols(std::exchange(other.cols, 0)),
          data(std::move(other.data)),
          filled(std::exchange(other.filled, 0)) {}

    DynamicArray2D& operator=(DynamicArray2D&& other) noexcept {
        if (this != &other) {
            rows = std::exchange(other.rows, 0);
            cols = std::exchange(other.cols, 0);
            // Exchanging with an empty vector frees our storage and guarantees the source ends
            // without any, which a plain move assignment leaves unspecified.
            data = std::exchange(other.data, std::vector<T>{});
            filled = std::exchange(other.filled, 0);
        }
        return *this;
    }

    ~DynamicArray2D() = default;

    // No bounds check: r < rows and c < cols are the caller's duty.
    T& operator()(std::uint64_t r, std::uint64_t c) noexcept { return data[r * cols + c]; }
    const T& operator()(std::uint64_t r, std::uint64_t c) const noexcept {
        return data[r * cols + c];
    }

    T* storage() noexcept { return data.data(); }
    const T* storage() const noexcept { return data.data(); }

private:
    static std::size_t checked_size(std::uint64_t row_count, std::uint64_t col_count) {
        const std::uint64_t limit = std::vector<T>().max_size();
        if (col_count != 0 && row_count > limit / col_count) {
            throw std::length_error(
                "DynamicArray2D: rows * cols exceeds the largest possible array");
        }
        return static_cast<std::size_t>(row_count * col_count);
    }
};
