// Bounded, thread-safe FIFO channel with unlimited or timed receive and an explicit close.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace channels {

namespace full_policy {
// A push into a full channel replaces the newest stored item.
struct overwrite_last {};
}  // namespace full_policy

namespace details {

// Owns up to N items in a ring of N slots that lives inside the channel, so that pushing and
// popping never allocate: a push cannot fail, which lets a handle give its item back from a
// destructor. Items are moved in and out, never copied.
// Closing is one-way: a closed channel refuses pushes (the caller keeps its item), hands out
// what it still holds without waiting, then returns nothing at once; it wakes every waiter.
// Thread contract: thread-safe; any number of producers and consumers. Every operation runs
// under one mutex, which is never held while caller code runs.
template <class T, std::size_t N, class FullPolicy>
struct _fixed_size_queue {
    static_assert(N > 0, "a channel needs at least one slot");
    static_assert(std::is_same_v<FullPolicy, full_policy::overwrite_last>,
                  "overwrite_last is the only full policy");
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                  "items must move without throwing");

    static constexpr std::size_t capacity = N;

    _fixed_size_queue() = default;
    _fixed_size_queue(const _fixed_size_queue&) = delete;
    _fixed_size_queue& operator=(const _fixed_size_queue&) = delete;

    // Appends `item` (moved from) and wakes one receiver; never waits except for the lock. When
    // the channel is full, the newest item is destroyed and `item` takes its place. Returns
    // false, leaving `item` untouched and the contents unchanged, when the channel is closed.
    bool push(T&& item) noexcept {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        if (count_ == N) {
            slot(count_ - 1) = std::move(item);
        } else {
            slot(count_).emplace(std::move(item));
            ++count_;
        }
        cond_.notify_one();
        return true;
    }

    // Gives back an item a receiver took and could not hand on: it becomes the oldest item again
    // and wakes one receiver. Accepted also once the channel is closed, since receivers still
    // drain a closed channel and the item was theirs. Returns false, leaving `item` untouched,
    // only when the channel is full (it cannot be while the item was out of it).
    bool push_front(T&& item) noexcept {
        std::lock_guard lock(mutex_);
        if (count_ == N) {
            return false;
        }
        head_ = (head_ + N - 1) % N;
        slot(0).emplace(std::move(item));
        ++count_;
        cond_.notify_one();
        return true;
    }

    // Takes the oldest item. Without a timeout, waits until there is one or the channel is
    // closed; with one, waits at most that long (zero or negative: not at all) on the steady
    // clock. Returns nothing when the time ran out or the channel is closed and empty.
    std::optional<T> pop(std::optional<std::chrono::nanoseconds> timeout) {
        std::unique_lock lock(mutex_);
        const auto ready = [this] { return count_ > 0 || closed_; };
        // A deadline beyond the clock's range is no limit at all.
        const auto deadline = timeout ? deadline_after(*timeout) : std::nullopt;
        if (deadline) {
            cond_.wait_until(lock, *deadline, ready);
        } else {
            cond_.wait(lock, ready);
        }
        if (count_ == 0) {
            return std::nullopt;
        }
        std::optional<T> item = std::exchange(slot(0), std::nullopt);
        head_ = (head_ + 1) % N;
        --count_;
        if (count_ > 0) {
            // A push wakes one receiver; pass the wake-up on while items remain.
            cond_.notify_one();
        }
        return item;
    }

    // Refuses further pushes and wakes every receiver. Items already stored stay poppable.
    void close() noexcept {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cond_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    using Clock = std::chrono::steady_clock;

    static std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
        const Clock::time_point now = Clock::now();
        if (timeout <= std::chrono::nanoseconds::zero()) {
            return now;
        }
        if (timeout > Clock::time_point::max() - now) {
            return std::nullopt;
        }
        return now + std::chrono::duration_cast<Clock::duration>(timeout);
    }

    std::optional<T>& slot(std::size_t i) noexcept { return items_[(head_ + i) % N]; }

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::array<std::optional<T>, N> items_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closed_ = false;
};

}  // namespace details
}  // namespace channels
