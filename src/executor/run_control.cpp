/*
 * Lets a run be stopped and its output watched. Cancel sets the flag under the mutex, so a waiter
 * cannot miss the wake-up, then notifies waiters and writes the eventfd for poll-based ones;
 * output hands parts to the sink and swallows its exceptions.
 */
#include "executor/run_control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tolvan::executor {

RunControl::RunControl() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunControl::~RunControl() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void RunControl::cancel() noexcept {
  {
    std::lock_guard lock(mutex_);
    // Only the first cancel goes on; later ones return here, so the eventfd counter is written
    // once.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  }
  changed_.notify_all();
  if (event_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(event_fd_, &one, sizeof one);
  }
}

bool RunControl::wait_cancelled(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return cancelled(); });
}

void RunControl::output(OutputStream stream, std::string_view part) const noexcept {
  if (!sink_ || part.empty()) return;
  try {
    sink_(stream, part);
  } catch (...) {
  }
}

}  // namespace tolvan::executor
