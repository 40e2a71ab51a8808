#pragma once

// What a caller can do to a run while it goes on: stop it (cancel) and watch its output as it
// is produced (an output sink).
//
// A cancelled run is stopped as at its time limit: a process run's process group and every
// descendant are killed, a container is killed and removed, and the run directory is cleaned
// up; the execution result then says `cancelled`. A run cancelled before its command started
// never starts it.
//
// The sink receives the raw bytes of each output stream, part by part, as the command writes
// them (a process's pipes, a container's followed log stream). What the run collects is
// unchanged by it.
//
// Thread-safety: `cancel` and `cancelled` may be called from any thread at any time. The sink is
// set before the run starts; it is then called from the run's threads (a container run's two
// streams from two threads at once), so it must be safe for that. A sink that throws loses the
// part, nothing else.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

namespace tolvan::executor {

enum class OutputStream { Stdout, Stderr };

class RunControl {
 public:
  using OutputSink = std::function<void(OutputStream, std::string_view)>;

  RunControl();
  ~RunControl();
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  /// Asks the run to stop; harmless when it has ended or was cancelled already.
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  /// A descriptor that polls readable once the run is cancelled; -1 when none could be made
  /// (waiters then check `cancelled` at short intervals).
  int cancel_fd() const noexcept { return event_fd_; }
  /// Waits up to `timeout` for a cancellation; true when the run is cancelled.
  bool wait_cancelled(std::chrono::steady_clock::duration timeout) const;

  /// Where the run's output goes as it arrives (set before the run).
  void set_output_sink(OutputSink sink) { sink_ = std::move(sink); }
  bool has_output_sink() const { return static_cast<bool>(sink_); }
  /// Hands one part of a stream to the sink, if any. Never throws.
  void output(OutputStream stream, std::string_view part) const noexcept;

 private:
  std::atomic<bool> cancelled_{false};
  int event_fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  OutputSink sink_;
};

}  // namespace tolvan::executor
