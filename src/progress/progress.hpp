#pragma once
// Progress of a long loop over work items, reported on the standard error
// stream by a thread of its own. Workers only add to an atomic counter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvane {

struct ProgressState {
  std::chrono::steady_clock::time_point start;
  std::string label;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> done{0};
  bool quiet = true;
  std::atomic<bool> stop{false};
};

// Where lines go and what time it is; replaceable so the lines can be
// checked without waiting or reading the real standard error stream.
struct ProgressSink {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(const std::string&)> write;  // default: standard error, under its lock
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};

class ProgressReporter {
 public:
  std::shared_ptr<ProgressState> state() const { return state_; }
  void add_done(std::uint64_t n = 1) const { state_->done.fetch_add(n, std::memory_order_relaxed); }

 private:
  friend ProgressReporter start_progress(std::string, std::uint64_t, std::chrono::nanoseconds, bool, ProgressSink);
  friend void finish_progress(ProgressReporter);
  std::shared_ptr<ProgressState> state_;
  std::shared_ptr<const ProgressSink> sink_;
  std::thread thread_;
};

ProgressReporter start_progress(std::string label, std::uint64_t total, std::chrono::nanoseconds interval,
                                bool quiet, ProgressSink sink = {});
void finish_progress(ProgressReporter reporter);

// "hh:mm:ss" of whole seconds (hours not wrapped).
std::string format_hms(std::uint64_t seconds);
// The periodic line, without the thread: for a given count and elapsed time.
std::string progress_line(const std::string& label, std::uint64_t done, std::uint64_t total,
                          std::chrono::nanoseconds elapsed);
std::string progress_final_line(const std::string& label, std::uint64_t done, std::uint64_t total,
                                std::chrono::nanoseconds elapsed);

}  // namespace orvane
