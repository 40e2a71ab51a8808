// The worker pool gives back the threads a burst of runs needed.

#include "api/internal/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/files.h"

namespace tolvan::api::detail {
namespace {

using namespace std::chrono_literals;

// Counts the threads of the process as entries of /proc/self/task, one per thread. This shows that
// pool threads really exit, not just that they leave the pool's list.
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

using tolvan::testing::eventually;

TEST(WorkerPool, ThreadsOfABurstEndOnceIdleAndTheCoreStays) {
  constexpr std::size_t kBurst = 32;
  constexpr std::size_t kCore = 2;
  const std::size_t before = threads_of_this_process();
  // A task limit of 64 is above the burst, so all 32 submissions are accepted.
  WorkerPool pool(64, kCore, 100ms);

  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> finished{0};
  for (std::size_t i = 0; i < kBurst; ++i) {
    // Each task blocks until `release`, so no thread frees up for another task: try_submit starts
    // a new thread for each queued task beyond the idle ones, 32 in all.
    ASSERT_TRUE(pool.try_submit([&] {
      ++started;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == kBurst; }));
  EXPECT_EQ(pool.threads(), kBurst);
  EXPECT_GE(threads_of_this_process(), before + kBurst);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return finished.load() == kBurst; }));

  // After the 100 ms idle timeout, threads above the core of two end. The last one to end stays
  // listed by the system until it returns, hence the polling.
  EXPECT_TRUE(eventually([&] {
    return pool.threads() == kCore && threads_of_this_process() <= before + kCore;
  })) << pool.threads()
      << " pool threads, " << threads_of_this_process() - before << " more than before";

  // What is left still serves, and grows again when needed.
  std::atomic<int> ran{0};
  // Four tasks on two core threads also check that the pool serves work again after shrinking.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.try_submit([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran.load() == 4; }));
}

}  // namespace
}  // namespace tolvan::api::detail
