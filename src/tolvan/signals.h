#pragma once

// Signals delivered to an ordinary thread, one at a time, through a signalfd.
//
// Failure: `start` and `block_signals` throw std::system_error; a handler's exception is
// swallowed so signal handling goes on.

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::service {

namespace detail {

/// The texts the shutdown handler logs: "SIGINT (Ctrl-C)" or "SIGTERM".
std::string signal_display_name(int signum);

}  // namespace detail

/// Turns signals into calls on an ordinary thread, one at a time. The signals must be blocked
/// in every thread (`block_signals` before any thread starts), so none is ever delivered
/// asynchronously; a dedicated thread receives them through a signalfd.
class SignalDispatcher {
 public:
  using Handler = std::function<void(int signum)>;

  SignalDispatcher() = default;
  ~SignalDispatcher();
  SignalDispatcher(const SignalDispatcher&) = delete;
  SignalDispatcher& operator=(const SignalDispatcher&) = delete;

  /// Blocks `signals` in the calling thread; threads it starts later inherit the mask.
  static void block_signals(const std::vector<int>& signals);

  /// Starts the receiving thread. Throws std::system_error when the descriptors cannot be made.
  void start(const std::vector<int>& signals, Handler handler);

  /// Ends the receiving thread after the handler call in progress, if any. Idempotent.
  void stop() noexcept;

 private:
  void run();

  Handler handler_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace tolvan::service
