#include "core/base/fs/background_removal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(BackgroundRemoval, QueuedRemovalsRunInOrderOnAnotherThreadAndFinishWaitsForAll) {
  finish_background_removals();  // nothing queued: returns at once
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  const auto record = [&](int n) {
    return [&, n] {
      // The first one is slow, so that finishing must wait for the queue
      // behind it, not only for the removal in hand.
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mutex);
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
    };
  };
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < 4; ++n) remove_in_background(record(n));
    finish_background_removals();
    std::lock_guard lock(mutex);
    ASSERT_EQ(order, (std::vector<int>{0, 1, 2, 3})) << "round " << round;
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
    order.clear();
    threads.clear();
  }
}

TEST(BackgroundRemoval, RemovalsQueuedFromManyThreadsAllRun) {
  std::mutex mutex;
  int done = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int n = 0; n < 25; ++n) {
        remove_in_background([&] {
          std::lock_guard lock(mutex);
          ++done;
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  finish_background_removals();
  std::lock_guard lock(mutex);
  EXPECT_EQ(done, 100);
}

}  // namespace
}  // namespace qm
