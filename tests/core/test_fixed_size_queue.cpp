// Contracts of the bounded channel: order, the overwrite_last bound, timed and untimed receive,
// closing, and many threads circulating a fixed set of items as the board's blocks do.
#include "channels/fixed_size_queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Item = std::shared_ptr<int>;
using Channel =
    channels::details::_fixed_size_queue<Item, 64, channels::full_policy::overwrite_last>;
using Clock = std::chrono::steady_clock;

// Generous: the waits below end on events; this only bounds a broken run.
constexpr auto deadline = 30s;

Item item(int v) {
    return std::make_shared<int>(v);
}

TEST(FixedSizeQueue, PopsOldestFirst) {
    Channel channel;
    for (int v : {5, 1, 4}) {
        EXPECT_TRUE(channel.push(item(v)));
    }
    for (int v : {5, 1, 4}) {
        auto got = channel.pop(0ns);
        ASSERT_TRUE(got);
        EXPECT_EQ(**got, v);
    }
    EXPECT_FALSE(channel.pop(0ns));
}

TEST(FixedSizeQueue, PushIntoFullChannelReplacesTheNewestItem) {
    Channel channel;
    std::weak_ptr<int> newest;
    for (int v = 0; v < 64; ++v) {
        Item it = item(v);
        newest = it;
        channel.push(std::move(it));
    }
    channel.push(item(64));
    EXPECT_EQ(channel.size(), 64u);
    EXPECT_TRUE(newest.expired()) << "the replaced item must be destroyed";
    for (int v = 0; v < 63; ++v) {
        EXPECT_EQ(**channel.pop(0ns), v);
    }
    EXPECT_EQ(**channel.pop(0ns), 64);
    EXPECT_EQ(channel.size(), 0u);
}

struct TimedPopCase {
    const char* name;
    std::optional<std::chrono::nanoseconds> timeout;
};

class TimedPop : public ::testing::TestWithParam<TimedPopCase> {};

TEST_P(TimedPop, EmptyChannelAnswersAtOnceAndFullOneGivesOldest) {
    Channel channel;
    const auto t0 = Clock::now();
    EXPECT_FALSE(channel.pop(GetParam().timeout));
    EXPECT_LT(Clock::now() - t0, deadline);
    channel.push(item(1));
    channel.push(item(2));
    EXPECT_EQ(**channel.pop(GetParam().timeout), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, TimedPop,
    ::testing::Values(TimedPopCase{"zero", 0ns}, TimedPopCase{"negative", -5ms},
                      TimedPopCase{"most_negative", std::chrono::nanoseconds::min()},
                      TimedPopCase{"short", 1ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Waits with the given limit for an item that another thread pushes; it must come back with the
// item well before the limit. nanoseconds::max() overflows any deadline and means no limit.
class PopDuringWait : public ::testing::TestWithParam<std::optional<std::chrono::nanoseconds>> {};

TEST_P(PopDuringWait, ReturnsThePushedItemAtOnce) {
    Channel channel;
    std::optional<Item> got;
    Clock::duration waited{};
    std::thread consumer([&] {
        const auto t0 = Clock::now();
        got = channel.pop(GetParam());
        waited = Clock::now() - t0;
    });
    channel.push(item(42));
    consumer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, 42);
    EXPECT_LT(waited, deadline);
}

INSTANTIATE_TEST_SUITE_P(Limits, PopDuringWait,
                         ::testing::Values(std::nullopt,
                                           std::optional<std::chrono::nanoseconds>(1h),
                                           std::optional(std::chrono::nanoseconds::max())));

TEST(FixedSizeQueue, ClosedChannelRefusesPushesAndDrainsThenAnswersAtOnce) {
    Channel channel;
    for (int v = 0; v < 64; ++v) {
        channel.push(item(v));
    }
    channel.close();
    EXPECT_TRUE(channel.is_closed());

    // Refused even when full: the caller keeps its item and nothing stored is replaced.
    Item mine = item(99);
    EXPECT_FALSE(channel.push(std::move(mine)));
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, 99);

    for (int v = 0; v < 64; ++v) {
        auto got = channel.pop(std::nullopt);
        ASSERT_TRUE(got);
        EXPECT_EQ(**got, v);
    }
    // Empty and closed: no wait, whatever the limit, and no read of an empty front.
    EXPECT_FALSE(channel.pop(std::nullopt));
    EXPECT_FALSE(channel.pop(1h));
    EXPECT_FALSE(channel.pop(0ns));
}

TEST(FixedSizeQueue, AnItemGivenBackComesOutFirstAlsoOnceClosed) {
    Channel channel;
    channel.push(item(1));
    channel.push(item(2));
    auto taken = channel.pop(0ns);
    ASSERT_TRUE(taken);
    channel.close();
    EXPECT_TRUE(channel.push_front(std::move(*taken)));
    for (int v : {1, 2}) {
        auto got = channel.pop(0ns);
        ASSERT_TRUE(got);
        EXPECT_EQ(**got, v);
    }
    EXPECT_FALSE(channel.pop(0ns));

    // A full channel has no slot for it: the caller keeps its item, nothing stored changes.
    Channel full;
    for (int v = 0; v < 64; ++v) {
        full.push(item(v));
    }
    Item mine = item(99);
    EXPECT_FALSE(full.push_front(std::move(mine)));
    ASSERT_TRUE(mine);
    EXPECT_EQ(**full.pop(0ns), 0);
}

TEST(FixedSizeQueue, CloseWakesEveryWaiter) {
    Channel channel;
    constexpr int waiters = 6;
    std::mutex mutex;
    std::condition_variable cv;
    int woken = 0;
    int empty_results = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&, i] {
            // Half wait without limit, half with a limit far beyond the test's deadline.
            auto got = channel.pop(i % 2 == 0 ? std::nullopt : std::optional(1h));
            std::lock_guard lock(mutex);
            ++woken;
            empty_results += got ? 0 : 1;
            cv.notify_all();
        });
    }
    channel.close();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, deadline, [&] { return woken == waiters; }));
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(empty_results, waiters);
}

// The board's loop in miniature: a fixed set of items circulates pool -> producer -> data ->
// consumers -> pool, with consumers using every kind of wait. Nothing may be lost, duplicated
// or dropped by the bound, and each handoff reaches exactly one receiver.
TEST(FixedSizeQueue, FixedSetCirculatesBetweenThreadsWithoutLoss) {
    Channel pool;
    Channel data;
    std::set<int*> originals;
    for (int v = 0; v < 64; ++v) {
        Item it = item(v);
        originals.insert(it.get());
        pool.push(std::move(it));
    }
    constexpr int handoffs = 20000;
    std::atomic<int> received{0};
    std::atomic<bool> done{false};

    std::thread producer([&] {
        for (int sent = 0; sent < handoffs;) {
            if (auto it = pool.pop(1ms)) {
                data.push(std::move(*it));
                ++sent;
            }
        }
    });
    std::vector<std::thread> consumers;
    const std::optional<std::chrono::nanoseconds> waits[] = {50us, 1ms, 1h, std::nullopt};
    for (auto wait : waits) {
        consumers.emplace_back([&, wait] {
            while (!done.load()) {
                if (auto it = data.pop(wait)) {
                    pool.push(std::move(*it));
                    if (received.fetch_add(1) + 1 == handoffs) {
                        done.store(true);
                        data.close();  // releases the consumers still waiting
                    }
                }
            }
        });
    }
    producer.join();
    for (auto& t : consumers) {
        t.join();
    }
    EXPECT_EQ(received.load(), handoffs);
    std::set<int*> seen;
    while (auto it = pool.pop(0ns)) {
        seen.insert(it->get());
    }
    while (auto it = data.pop(0ns)) {
        seen.insert(it->get());
    }
    EXPECT_EQ(seen, originals);
}

}  // namespace
