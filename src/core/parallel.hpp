#pragma once
// Thread pools: the process-wide pool (oneTBB's lazily created default
// arena) and per-call pools of a fixed size.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace orvane {

// Why a per-call pool could not be built.
struct PoolError {
  std::string text;
};

// Runs `work` with `n_threads` None on the calling thread (its parallel loops
// use the process-wide pool), or inside a pool of max(n, 1) workers built for
// this call and released when it returns. Either way the result is the same:
// parallel loops write one slot per item and never reduce across threads.
template <class F>
auto run_with_threads(std::optional<std::size_t> n_threads, F&& work)
    -> std::variant<std::invoke_result_t<F&>, PoolError> {
  using R = std::invoke_result_t<F&>;
  if (!n_threads) return R(work());
  // A pool never gets more workers than the process may run at once, so a
  // larger request is capped there (it would only reserve unused slots).
  const std::size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const int size = static_cast<int>(std::clamp<std::size_t>(*n_threads, 1, std::max<std::size_t>(limit, 1)));
  std::optional<tbb::task_arena> arena;
  try {
    arena.emplace(size);
    arena->initialize();
  } catch (const std::exception& e) {
    return PoolError{e.what()};
  }
  std::optional<R> result;
  arena->execute([&] { result.emplace(work()); });
  return std::move(*result);
}

// Calls body(i) for every i in [0, n) on the current pool.
template <class F>
void parallel_for(std::size_t n, F&& body) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
  });
}

}  // namespace orvane
