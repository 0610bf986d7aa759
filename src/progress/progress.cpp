/*
 * Builds the progress lines and runs the thread that writes them. start_progress fills a shared
 * ProgressState and sink, and starts a thread only when not quiet and total is positive. That
 * thread wakes in short steps, writes a line whenever the interval has passed, and ends when
 * finish_progress sets the stop flag; finish_progress joins it before writing the final line.
 * Workers meanwhile only add to the atomic done counter, and the line formatters are pure
 * functions of the count and elapsed time they are given.
 */
#include "progress/progress.hpp"

#include <cmath>
#include <cstdio>

namespace orvane {

namespace {

using std::chrono::nanoseconds;

// A total of 0 reads as 100 percent, so an empty job shows as complete instead of dividing by
// zero; 3 of 8 gives 37.5.
double percentage(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
}

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// The clock is replaceable, so a difference can come out negative; clamping keeps the casts to
// unsigned seconds from wrapping.
nanoseconds non_negative(nanoseconds d) { return d.count() < 0 ? nanoseconds(0) : d; }

void write_stderr(const std::string& line) {
  // One fwrite per line under the stream's lock: lines of different threads
  // never interleave.
  flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

void progress_loop(std::shared_ptr<ProgressState> state, std::shared_ptr<const ProgressSink> sink,
                   nanoseconds interval) {
  // Sleeping in steps of at most 200 ms lets a stop be noticed within one step even for a long
  // interval (1 s waits in five steps). The next deadline counts from the moment of writing, not
  // from the previous deadline.
  const nanoseconds step = std::min<nanoseconds>(interval, std::chrono::milliseconds(200));
  auto deadline = sink->now() + interval;
  // Acquire pairs with the release store in finish_progress.
  while (!state->stop.load(std::memory_order_acquire)) {
    sink->sleep(step);
    const auto now = sink->now();
    if (now < deadline) continue;
    const std::uint64_t done = state->done.load(std::memory_order_relaxed);
    sink->write(progress_line(state->label, done, state->total, now - state->start));
    deadline = now + interval;
  }
}

}  // namespace

// 3725 s gives "01:02:05"; width 2 is only a minimum, so 100 hours prints as "100".
std::string format_hms(std::uint64_t s) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>((s % 3600) / 60), static_cast<unsigned long long>(s % 60));
  return buffer;
}

std::string progress_line(const std::string& label, std::uint64_t done, std::uint64_t total, nanoseconds elapsed) {
  elapsed = non_negative(elapsed);
  const std::uint64_t e_s = static_cast<std::uint64_t>(elapsed.count() / 1000000000);
  const std::uint64_t e_ns = static_cast<std::uint64_t>(elapsed.count() % 1000000000);
  std::string eta = "--:--:--";
  // An ETA exists only while 0 < done < total, else the dashes stay. With 10 s elapsed and 4 of 10
  // done: 2.5 s per item, times 6 left is 15 s, giving "00:00:15"; the seconds are truncated after
  // rounding to nanoseconds.
  if (done > 0 && done < total) {
    const double per_item = (static_cast<double>(e_ns) / 1e9 + static_cast<double>(e_s)) / static_cast<double>(done);
    const double remaining = static_cast<double>(total - done) * per_item;
    const auto whole_ns = static_cast<std::uint64_t>(std::llround(remaining * 1e9));
    eta = format_hms(whole_ns / 1000000000);
  }
  return "[" + label + "] " + std::to_string(done) + "/" + std::to_string(total) + " (" +
         one_decimal(percentage(done, total)) + "%) elapsed=" + format_hms(e_s) + " eta=" + eta + "\n";
}

std::string progress_final_line(const std::string& label, std::uint64_t done, std::uint64_t total,
                                nanoseconds elapsed) {
  const std::uint64_t e_s = static_cast<std::uint64_t>(non_negative(elapsed).count() / 1000000000);
  return "[" + label + "] done " + std::to_string(done) + "/" + std::to_string(total) + " (" +
         one_decimal(percentage(done, total)) + "%) elapsed=" + format_hms(e_s) + "\n";
}

ProgressReporter start_progress(std::string label, std::uint64_t total, nanoseconds interval, bool quiet,
                                ProgressSink sink) {
  // Only write gets a default here; now and sleep keep the defaults of ProgressSink unless the
  // caller replaced them.
  if (!sink.write) sink.write = write_stderr;
  ProgressReporter reporter;
  reporter.sink_ = std::make_shared<const ProgressSink>(std::move(sink));
  reporter.state_ = std::make_shared<ProgressState>();
  reporter.state_->start = reporter.sink_->now();
  reporter.state_->label = std::move(label);
  reporter.state_->total = total;
  reporter.state_->quiet = quiet;
  if (!quiet && total > 0) {
    // The thread holds its own copies of the shared pointers, so state and sink stay alive however
    // the reporter is moved.
    reporter.thread_ = std::thread([state = reporter.state_, sink = reporter.sink_, interval] {
      try {
        progress_loop(state, sink, interval);
      } catch (...) {
        // A failed write ends only the reporter thread.
      }
    });
  }
  return reporter;
}

// Joining before the final line puts it after every periodic line; it is written even when total
// is 0 and no thread ran, unless quiet.
void finish_progress(ProgressReporter reporter) {
  ProgressState& state = *reporter.state_;
  state.stop.store(true, std::memory_order_release);
  if (reporter.thread_.joinable()) reporter.thread_.join();
  if (!state.quiet) {
    reporter.sink_->write(progress_final_line(state.label, state.done.load(), state.total,
                                              reporter.sink_->now() - state.start));
  }
}

}  // namespace orvane
