#include "api/internal/worker_pool.h"

#include <iterator>
#include <system_error>
#include <utility>

namespace tolvan::api::detail {

WorkerPool::WorkerPool(std::size_t max_tasks, std::size_t core,
                       std::chrono::milliseconds idle_timeout)
    : max_tasks_(max_tasks == 0 ? 1 : max_tasks), core_(core), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No thread ends on its own once stopping, so the list no longer changes.
  for (std::thread& t : threads_)
    t.join();
  if (ended_) ended_->join();
}

bool WorkerPool::try_submit(std::function<void()> work, std::function<void()> then) {
  std::lock_guard lock(mutex_);
  if (stopping_ || in_flight_ >= max_tasks_) return false;
  queue_.push_back(Task{std::move(work), std::move(then)});
  // Every queued task needs a thread of its own right away; in-flight never exceeds the
  // thread limit, so one can always be found or started.
  if (queue_.size() > idle_ && threads_.size() < max_tasks_) {
    try {
      threads_.emplace_back();
      const Threads::iterator self = std::prev(threads_.end());
      // The new thread first takes the lock, so it finds itself in the list.
      *self = std::thread([this, self] { worker_loop(self); });
    } catch (const std::system_error&) {
      if (!threads_.empty() && !threads_.back().joinable()) threads_.pop_back();
      queue_.pop_back();
      return false;
    }
  }
  ++in_flight_;
  wake_.notify_one();
  return true;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::worker_loop(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken) {
      if (threads_.size() <= core_) continue;
      // Idle for long enough, and more threads than the core: this one ends. Its handle is
      // left for the next thread that ends (or the destructor) to join; it joins the one left
      // before it, which has already let go of the lock and is about to return.
      std::optional<std::thread> previous = std::move(ended_);
      ended_ = std::move(*self);
      threads_.erase(self);
      lock.unlock();
      if (previous) previous->join();
      return;
    }
    if (queue_.empty()) return;  // stopping, nothing left to do
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task.work();
    } catch (...) {
    }
    task.work = nullptr;  // release what it holds before the task stops counting
    lock.lock();
    --in_flight_;
    if (!task.then) continue;
    lock.unlock();
    try {
      task.then();
    } catch (...) {
    }
    task.then = nullptr;
    lock.lock();
  }
}

}  // namespace tolvan::api::detail
