// The job store with real files in a fresh directory.

#include "jobs/jobs.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "value/testing/temp_dir.h"

namespace tolvan::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class JobStoreTest : public ::testing::Test {
 protected:
  // Each store gets a .jobs directory under the test's fresh temporary directory, and spools its
  // bodies in that temporary directory itself.
  std::unique_ptr<JobStore> make(std::int64_t retention, std::size_t max_jobs) {
    Settings s;
    s.dir = dir_ / ".jobs";
    s.spool_dir = dir_.path().string();
    s.retention_seconds = retention;
    s.max_jobs = max_jobs;
    return std::make_unique<JobStore>(std::move(s));
  }
  // Admits, starts and finishes job `id` of "alice" with `body`.
  static void run(JobStore& store, const std::string& id, const std::string& body) {
    // An ASSERT in a static helper only returns from the helper; the calling test carries on after
    // a failed admission.
    ASSERT_TRUE(store.admit(id, "alice", "echo", nullptr, nullptr));
    store.start(id);
    Result r;
    r.status = 201;
    r.reason = "Made";
    r.headers = {{"Content-Type", "text/plain"}, {"X-Exit-Code", "0"}};
    r.body = body;
    // Exit code 0 and cancelled false record the job as finished rather than cancelled.
    store.finish(id, r, 0, false);
  }
  tolvan::testing::TempDir dir_;
};

TEST_F(JobStoreTest, StoredResultReadsBackWholeAndOnlyForItsOwner) {
  auto store = make(600, 10);
  EXPECT_FALSE(fs::exists(dir_ / ".jobs"));  // made with the first result
  const std::string big(300 * 1024, 'x');    // beyond what a spool keeps in memory
  run(*store, "a", "small");
  run(*store, "b", big);
  const std::optional<Result> a = store->result("a", "alice");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->reason, "Made");
  EXPECT_EQ(a->headers.size(), 2u);
  EXPECT_EQ(a->body, "small");
  const std::optional<Result> b = store->result("b", "alice");
  ASSERT_TRUE(b && b->body_spool);
  EXPECT_EQ(b->body_spool->str(), big);
  EXPECT_FALSE(store->result("a", "bob"));
  EXPECT_FALSE(store->find("a", "bob"));
  EXPECT_TRUE(store->list("bob").empty());
  ASSERT_EQ(store->list("alice").size(), 2u);
  struct stat st {};
  // The stored file's name is the job id itself.
  ASSERT_EQ(::stat((dir_ / ".jobs/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store->remove("a", "alice"), JobStore::Removal::Forgotten);
  EXPECT_FALSE(fs::exists(dir_ / ".jobs/a"));
}

TEST_F(JobStoreTest, FinishedJobsAreForgottenAfterTheirRetention) {
  auto store = make(1, 10);
  run(*store, "a", "body");
  ASSERT_TRUE(store->find("a", "alice"));
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Polls every 20 ms for up to 10 s, since the timer thread forgets the job about one second
  // after it ended.
  while (store->find("a", "alice") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(store->find("a", "alice"));
  EXPECT_FALSE(fs::exists(dir_ / ".jobs/a"));
}

TEST_F(JobStoreTest, WaitersAreCalledAtTheEndOrAtTheirDeadline) {
  auto store = make(600, 10);
  auto control = std::make_shared<executor::RunControl>();
  ASSERT_TRUE(store->admit("r", "alice", "echo", control, nullptr));
  store->start("r");
  std::promise<void> ended;
  std::promise<void> timed_out;
  store->when_ended("r", std::chrono::steady_clock::now() + 1h, [&] { ended.set_value(); });
  store->when_ended("r", std::chrono::steady_clock::now() + 50ms, [&] { timed_out.set_value(); });
  // The 50 ms waiter fires from the timer thread while the job still runs; the one-hour waiter
  // must not fire yet.
  EXPECT_EQ(timed_out.get_future().wait_for(10s), std::future_status::ready);
  auto end = ended.get_future();
  EXPECT_EQ(end.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(store->remove("r", "alice"), JobStore::Removal::Cancelling);
  EXPECT_TRUE(control->cancelled());
  // remove only cancelled the control, so the job ends here, and this is what fires the one-hour
  // waiter.
  store->finish("r", Result{409, std::nullopt, {}, "{}", nullptr}, std::nullopt, true);
  EXPECT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(store->find("r", "alice")->status, Status::Cancelled);
  EXPECT_EQ(store->counts().cancelled, 1u);
}

TEST_F(JobStoreTest, MakingTheStoreRemovesEarlierResults) {
  // A result left by an earlier store must not survive the next store being made.
  fs::create_directories(dir_ / ".jobs");
  std::ofstream(dir_ / ".jobs/old") << "x";
  auto store = make(600, 10);
  EXPECT_FALSE(fs::exists(dir_ / ".jobs"));
}

}  // namespace
}  // namespace tolvan::jobs
