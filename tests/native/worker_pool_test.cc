// Tests for the worker pool: range coverage, exceptions, concurrent and nested callers, fork, and how the
// processor count reads the affinity mask and cgroup quotas.
#include "util/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using Body = std::function<void(std::size_t, std::size_t)>;

// Summary of one parallel_for run, copied out of the atomics in visit so the tests can compare
// plain values and flags.
struct Visit {
  std::vector<int> counts;  // times each index was visited
  // How many times the body ran, which is one per chunk.
  std::size_t calls = 0;
  bool bad_bounds = false;   // an empty or out-of-range sub-range
  bool short_chunk = false;  // a sub-range shorter than grain that does not end the range
  // Stays true only if every chunk ran on the thread that called parallel_for, which is how the
  // tests spot an inline run.
  bool all_on_caller = true;
};

// Runs parallel_for over [0, n) with a body that counts every index and checks every sub-range it
// is handed. The counters are atomic because chunks may run on several threads at once.
Visit visit(WorkerPool& pool, std::size_t n, std::size_t grain) {
  std::vector<std::atomic<int>> counts(n);
  std::atomic<std::size_t> calls{0};
  std::atomic<bool> bad_bounds{false}, short_chunk{false}, all_on_caller{true};
  const auto caller = std::this_thread::get_id();
  pool.parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
    ++calls;
    if (std::this_thread::get_id() != caller) all_on_caller = false;
    // An empty or overrunning chunk is flagged and not counted, so it can never index past the end
    // of counts.
    if (begin >= end || end > n) {
      bad_bounds = true;
      return;
    }
    // Only the final chunk may be shorter than grain. With n = 10 and grain = 4, the chunks [0,4),
    // [4,8) and [8,10) pass, but [0,3) would set the flag.
    if (end - begin < grain && end != n) short_chunk = true;
    for (std::size_t i = begin; i < end; ++i) ++counts[i];
  });
  Visit v;
  // Read only after parallel_for has returned, so these loads assume it waits for every chunk
  // before returning.
  for (auto& c : counts) v.counts.push_back(c.load());
  v.calls = calls;
  v.bad_bounds = bad_bounds;
  v.short_chunk = short_chunk;
  v.all_on_caller = all_on_caller;
  return v;
}

// True for an empty vector, which is what the n = 0 cases rely on.
bool each_once(const std::vector<int>& counts) {
  return std::all_of(counts.begin(), counts.end(), [](int c) { return c == 1; });
}

// Blocks until `count` reaches `target`; the deadline only keeps a broken pool from hanging the test binary.
bool wait_for(const std::atomic<int>& count, int target) {
  // Sixty seconds is far beyond any real wait, so a false return means the awaited count was never
  // reached.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count.load() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerPoolTest, CoversTheRangeExactlyOnce) {
  // Each pool size is tried with every grain and with sizes just below, at and above the grain.
  // When grain is 1, grain - 1 is 0, so n = 0 appears twice.
  for (unsigned threads : {1u, 3u, 8u}) {
    WorkerPool pool(threads);
    ASSERT_EQ(pool.size(), threads);
    for (std::size_t grain : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, grain - 1, grain, grain + 1, std::size_t{1000},
                            std::size_t{100003}}) {
        SCOPED_TRACE("threads=" + std::to_string(threads) + " grain=" + std::to_string(grain) +
                     " n=" + std::to_string(n));
        const Visit v = visit(pool, n, grain);
        EXPECT_TRUE(each_once(v.counts));
        EXPECT_FALSE(v.bad_bounds);
        EXPECT_FALSE(v.short_chunk);
        // A zero-length range must not call the body at all.
        if (n == 0) {
          EXPECT_EQ(v.calls, 0u);
        } else if (n <= grain || threads == 1) {
          // A range that fits one grain, or a single-thread pool, is expected to run as one chunk
          // with no hand-off.
          EXPECT_EQ(v.calls, 1u);  // inline on the caller
          EXPECT_TRUE(v.all_on_caller);
        } else {
          EXPECT_GE(v.calls, 2u);
          // With n = 1000 and grain = 7 there are at most 142 full chunks plus one short tail, so
          // 143 calls pass and 144 or more would mean undersized chunks.
          EXPECT_LT(v.calls, n / grain + 2) << "chunks smaller than grain";
        }
      }
    }
  }
}

// With 4 threads and n = 5, at least two calls are required, so a grain of zero has to split the
// range like a grain of one.
TEST(WorkerPoolTest, GrainZeroMeansOne) {
  WorkerPool pool(4);
  const Visit v = visit(pool, 5, 0);
  EXPECT_TRUE(each_once(v.counts));
  EXPECT_FALSE(v.bad_bounds);
  EXPECT_GE(v.calls, 2u);
}

TEST(WorkerPoolTest, ChunksRunOnWorkersAtTheSameTime) {
  // Every chunk waits until two are inside at once; only a pool whose workers take chunks gets past this.
  WorkerPool pool(4);
  std::atomic<int> inside{0};
  std::atomic<bool> met{true};
  pool.parallel_for(4, 1, [&](std::size_t, std::size_t) {
    ++inside;
    // A chunk that times out clears met instead of hanging, so the test reports a failure.
    if (!wait_for(inside, 2)) met = false;
  });
  EXPECT_TRUE(met);
}

TEST(WorkerPoolTest, InstanceIsSizedByAvailableProcessors) {
  WorkerPool& pool = WorkerPool::instance();
  // Both calls must return the same object, so instance is a single shared pool.
  EXPECT_EQ(&pool, &WorkerPool::instance());
  EXPECT_EQ(pool.size(), available_processors());
  EXPECT_TRUE(each_once(visit(pool, 10007, 3).counts));
}

TEST(WorkerPoolErrors, RethrowsTheFailingChunksExceptionAndStaysUsable) {
  std::vector<std::unique_ptr<WorkerPool>> owned;
  owned.push_back(std::make_unique<WorkerPool>(1));
  owned.push_back(std::make_unique<WorkerPool>(4));
  // Two owned pools and the shared instance. The unique_ptrs keep the owned pools alive for the
  // whole loop.
  std::vector<WorkerPool*> pools = {owned[0].get(), owned[1].get(), &WorkerPool::instance()};
  for (WorkerPool* pool : pools) {
    // Item 437 always lies in exactly one chunk, whether the range is split with grain 1 or run in
    // one piece with grain 5000 > 1000.
    for (std::size_t grain : {std::size_t{1}, std::size_t{5000}}) {  // split, and inline
      SCOPED_TRACE("size=" + std::to_string(pool->size()) + " grain=" + std::to_string(grain));
      try {
        pool->parallel_for(1000, grain, [](std::size_t begin, std::size_t end) {
          if (begin <= 437 && 437 < end) throw std::runtime_error("bad item 437");
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad item 437");
      }
      // A thrown value that is not a std::exception, here an int, must come back to the caller
      // with its own type.
      EXPECT_THROW(pool->parallel_for(100, grain, [](std::size_t, std::size_t) { throw 42; }), int);
      // A full pass afterwards shows the failure left no worker stuck or state poisoned.
      EXPECT_TRUE(each_once(visit(*pool, 1000, 1).counts));
    }
  }
}

TEST(WorkerPoolErrors, SkipsChunksNotYetStarted) {
  // Each thread has at most one chunk in flight when the first failure is recorded, and none start after it.
  WorkerPool pool(4);
  std::atomic<std::size_t> calls{0};
  try {
    pool.parallel_for(100000, 1, [&](std::size_t begin, std::size_t) {
      ++calls;
      throw std::runtime_error("chunk " + std::to_string(begin));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("chunk ", 0), 0u) << e.what();
  }
  EXPECT_GE(calls.load(), 1u);
  // With 100000 one-item chunks that all throw, more bodies than pool.size() would mean chunks
  // kept starting after the first failure.
  EXPECT_LE(calls.load(), pool.size());
}

TEST(WorkerPoolErrors, WaitsForRunningChunksAndKeepsTheFirstException) {
  // Both chunks are in flight; one throws at once, the other only later, after it has finished its work.
  WorkerPool pool(4);
  std::atomic<int> slow_started{0}, fast_throwing{0};
  std::atomic<bool> slow_finished{false};
  try {
    // Both chunks are needed at once: chunk 0 waits for chunk 1 to throw, and chunk 1 waits for
    // chunk 0 to start. This requires two threads.
    pool.parallel_for(2, 1, [&](std::size_t begin, std::size_t) {
      if (begin == 0) {
        ++slow_started;
        wait_for(fast_throwing, 1);
        // Gives a pool that rethrows too early the chance to do so while this chunk still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slow_finished = true;
        throw std::runtime_error("second failure");
      }
      // Waiting for the slow chunk to start ensures both chunks are in flight before this one
      // throws.
      wait_for(slow_started, 1);
      ++fast_throwing;
      throw std::runtime_error("first failure");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The exception recorded first is kept, and slow_finished shows parallel_for waited for the
    // running chunk before rethrowing.
    EXPECT_STREQ(e.what(), "first failure");
    EXPECT_TRUE(slow_finished);
  }
}

TEST(WorkerPoolTest, ConcurrentCallersOnOnePool) {
  WorkerPool own(3);
  for (WorkerPool* pool : {&own, &WorkerPool::instance()}) {
    // Failures are counted and checked after the joins, so the caller threads themselves make no
    // gtest assertions.
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
      callers.emplace_back([&, t] {
        for (std::size_t round = 0; round < 40; ++round) {
          // Sizes and grains differ per caller and round. For round 3 of caller 2, n = 50 + 111 +
          // 2 = 163 and grain = 4.
          const Visit v = visit(*pool, 50 + round * 37 + static_cast<std::size_t>(t), 1 + round % 5);
          if (!each_once(v.counts) || v.bad_bounds) ++failures;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

TEST(WorkerPoolTest, NestedCallRunsInlineOnTheSameThread) {
  // Few outer chunks leave workers idle, and slow inner chunks give them time to steal work if they could.
  WorkerPool own(4);
  for (WorkerPool* pool : {&own, &WorkerPool::instance()}) {
    constexpr std::size_t kOuter = 2, kInner = 64;
    // One counter per (outer item, inner item) pair, at index i * kInner + j.
    std::vector<std::atomic<int>> counts(kOuter * kInner);
    std::atomic<bool> moved_thread{false};
    pool->parallel_for(kOuter, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const auto outer_thread = std::this_thread::get_id();
        pool->parallel_for(kInner, 1, [&](std::size_t b, std::size_t e) {
          // Set if any inner chunk runs on a thread other than the one running its outer chunk.
          if (std::this_thread::get_id() != outer_thread) moved_thread = true;
          for (std::size_t j = b; j < e; ++j) ++counts[i * kInner + j];
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
      }
    });
    EXPECT_FALSE(moved_thread);
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](const std::atomic<int>& c) { return c == 1; }));
  }
}

// Runs `child` in a forked process (killed by SIGALRM if it hangs) and returns its exit code, or -1 if it died.
template <typename Child>
int run_in_child(Child child) {
  // The lambda runs only in the child. The parent just waits for it and decodes the exit status.
  const pid_t pid = fork();
  if (pid == 0) {
    // SIGALRM's default action ends the child, so a hang shows up as -1 instead of blocking
    // waitpid.
    alarm(60);
    // _exit skips atexit handlers and static destructors, so the child never runs teardown
    // inherited from the parent.
    _exit(child());
  }
  int status = 0;
  // -2 marks a failed fork or wait, kept apart from -1 for a child ended by a signal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WorkerPoolFork, ChildBuildsAFreshWorkingPool) {
  WorkerPool& parent_pool = WorkerPool::instance();
  ASSERT_TRUE(each_once(visit(parent_pool, 1000, 1).counts));
  const int code = run_in_child([&parent_pool] {
    WorkerPool& pool = WorkerPool::instance();
    // Each failed check returns its own code, so the parent's expectation shows which step failed.
    if (&pool == &parent_pool) return 1;  // the parent's pool has no threads here
    if (pool.size() != parent_pool.size()) return 2;
    const Visit v = visit(pool, 100003, 1);
    if (!each_once(v.counts) || v.bad_bounds) return 3;
    // The two-chunks-at-once check needs at least two threads, so a one-thread child skips it.
    if (pool.size() > 1) {
      std::atomic<int> inside{0};
      std::atomic<bool> met{true};
      pool.parallel_for(pool.size(), 1, [&](std::size_t, std::size_t) {
        ++inside;
        if (!wait_for(inside, 2)) met = false;
      });
      if (!met) return 4;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(WorkerPoolFork, ForkWhileAnotherThreadIsInsideParallelFor) {
  // The child may inherit the pool mutex held by a thread it does not have; it must not use that pool.
  WorkerPool& pool = WorkerPool::instance();
  std::atomic<bool> stop{false};
  // Keeps the shared pool busy, so each fork lands at a different point inside parallel_for.
  std::thread busy([&] {
    while (!stop) pool.parallel_for(10000, 1, [](std::size_t, std::size_t) {});
  });
  // Twenty forks raise the chance that one of them happens while the pool's state is held
  // mid-call.
  for (int i = 0; i < 20; ++i) {
    const int code = run_in_child([] {
      return each_once(visit(WorkerPool::instance(), 5000, 1).counts) ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "fork " << i;
    if (code != 0) break;  // a hung child costs a minute each
  }
  stop = true;
  busy.join();
}

unsigned fixed_affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Zero means the mask could not be read, and callers then skip the affinity comparison.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

TEST(AvailableProcessorsTest, BoundedByAffinityAndCgroup) {
  const unsigned affinity = fixed_affinity_count();
  // detail::affinity_processors must agree with a direct count of the mask whenever that count is
  // known.
  if (affinity > 0) {
    EXPECT_EQ(detail::affinity_processors(), affinity);
  }
  const unsigned n = available_processors();
  EXPECT_GE(n, 1u);
  // Without a readable mask, the bound falls back to the hardware thread count.
  EXPECT_LE(n, affinity > 0 ? affinity : std::thread::hardware_concurrency());
  // The cgroup bound applies only when a quota exists.
  if (const auto limit = detail::cgroup_cpu_limit()) {
    EXPECT_LE(n, *limit);
  }
}

TEST(AvailableProcessorsTest, FollowsANarrowedAffinityMask) {
  // Affinity is per thread, so narrowing it on a scratch thread leaves the rest of the test binary alone.
  unsigned seen = 0;
  bool narrowed = false;
  std::thread scratch([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Any failure leaves narrowed false, which turns the check into a skip.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
    std::size_t first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
    // An empty mask leaves no CPU to pin to.
    if (first == CPU_SETSIZE) return;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    narrowed = sched_setaffinity(0, sizeof(set), &set) == 0;
    seen = available_processors();
  });
  // Joining before reading seen and narrowed orders the scratch thread's writes before these
  // reads, so plain variables are enough.
  scratch.join();
  if (!narrowed) GTEST_SKIP() << "cannot change affinity here";
  EXPECT_EQ(seen, 1u);
}

constexpr auto kNoLimit = std::nullopt;
constexpr unsigned kMaxUnsigned = std::numeric_limits<unsigned>::max();

// The quota is divided by the period and rounded up, to at least one: 150000 / 100000 gives 2,
// 200001 / 100000 gives 3, and 1000 / 100000 gives 1. A quotient above unsigned saturates, while
// unparsable, zero, negative, fractional, extra-field or 64-bit-overflowing input means no limit.
TEST(CgroupParseTest, CpuMax) {
  const struct {
    const char* text;
    std::optional<unsigned> want;
  } cases[] = {
      {"max 100000", kNoLimit},
      {"max 100000\n", kNoLimit},
      {"150000 100000", 2},
      {"50000 100000", 1},
      {"200000 100000", 2},
      {"200001 100000\n", 3},
      {"1000 100000", 1},
      {"9000000000000 1000", kMaxUnsigned},
      {"", kNoLimit},
      {"max", kNoLimit},
      {"150000", kNoLimit},
      {"abc 100000", kNoLimit},
      {"150000 abc", kNoLimit},
      {"1.5 1", kNoLimit},
      {"150000 0", kNoLimit},
      {"0 100000", kNoLimit},
      {"-5 100000", kNoLimit},
      {"150000 100000 7", kNoLimit},
      {"99999999999999999999 100000", kNoLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parse_cpu_max(c.text), c.want) << '"' << c.text << '"';
}

// -1 is the unlimited quota. Otherwise the same rounding up applies, so 250000 / 100000 gives 3.
// An empty, non-numeric, zero or negative field means no limit.
TEST(CgroupParseTest, CfsQuota) {
  const struct {
    const char* quota;
    const char* period;
    std::optional<unsigned> want;
  } cases[] = {
      {"-1\n", "100000\n", kNoLimit},
      {"150000\n", "100000\n", 2},
      {"50000", "100000", 1},
      {"200000", "100000", 2},
      {"250000", "100000", 3},
      {"", "100000", kNoLimit},
      {"100000", "", kNoLimit},
      {"100000", "0", kNoLimit},
      {"x", "100000", kNoLimit},
      {"100000", "-100000", kNoLimit},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::parse_cfs_quota(c.quota, c.period), c.want) << c.quota << " / " << c.period;
}

// A throwaway directory standing in for the file system root, holding fake /proc and /sys/fs/cgroup files.
class FakeRoot {
 public:
  // If mkdtemp fails, path_ stays empty; tests assert it is non-empty, and the destructor then
  // removes nothing.
  FakeRoot() {
    char name[] = "/tmp/vantrel_cgroup_XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~FakeRoot() {
    std::error_code ignored;
    // Removes the whole tree. Errors are ignored, so cleanup never throws from a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted, so two objects never delete the same directory.
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  const std::string& path() const { return path_; }
  // Creates any missing parent directories, then writes the text to the file under the root.
  void write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = path_ + "/" + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

 private:
  std::string path_;
};

TEST(CgroupParseTest, FindsTheLimitOfTheProcessCgroup) {
  // One mountinfo line placing a cgroup2 hierarchy at /sys/fs/cgroup, shared by the v2 cases.
  const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const struct {
    const char* name;
    std::string cgroup;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    std::optional<unsigned> want;
  } cases[] = {
      {"v2: an ancestor's smaller quota wins, a sibling's is ignored",
       "0::/a/b\n",
       v2_mount,
       {{"sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "250000 100000\n"},
        {"sys/fs/cgroup/a/c/cpu.max", "100000 100000\n"}},
       3},
      {"v2: own quota below the parent's",
       "0::/a/b\n",
       v2_mount,
       {{"sys/fs/cgroup/a/b/cpu.max", "50000 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       1},
      {"v2: no quota anywhere",
       "0::/a\n",
       v2_mount,
       {{"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       kNoLimit},
      {"v1: cpu,cpuacct mounted at the container's own cgroup",
       "12:pids:/docker/x\n4:cpu,cpuacct:/docker/x\n1:name=systemd:/docker/x\n",
       "40 32 0:37 /docker/x /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        // Where the files would be if the mount root were not taken off the path.
        {"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1: nested below the mount's root",
       "4:cpu,cpuacct:/docker/x/job\n",
       "40 32 0:37 /docker/x /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/x/job/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/x/job/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1: a mount of another cgroup does not hold ours",
       "4:cpu:/docker/xy\n",
       "40 32 0:37 /docker/x /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/y/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu/y/cpu.cfs_period_us", "100000\n"}},
       kNoLimit},
      {"v1: cpuacct alone is not the cpu controller",
       "3:cpuacct:/\n",
       "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
       {{"sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000\n"}},
       kNoLimit},
      {"v1: unlimited quota",
       "1:cpu:/\n",
       "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       kNoLimit},
      {"hybrid: v1 cpu quota, unified hierarchy without the cpu controller",
       "1:cpu:/\n0::/\n",
       "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"no cgroup mount at all", "0::/a\n", "", {{"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}}, kNoLimit},
  };
  // Every case gets a fresh root, so files from one case cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    ASSERT_FALSE(root.path().empty());
    root.write("proc/self/cgroup", c.cgroup);
    root.write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [file, text] : c.files) root.write(file, text);
    // Given a root, cgroup_cpu_limit reads proc/self and sys/fs/cgroup beneath it. In the first
    // case, own 4, ancestor 3 and ignored sibling 1 yield 3.
    EXPECT_EQ(detail::cgroup_cpu_limit(root.path()), c.want);
  }
  // A root with no proc files at all must yield no limit rather than an error.
  FakeRoot empty;
  EXPECT_EQ(detail::cgroup_cpu_limit(empty.path()), kNoLimit) << "no /proc files";
}

}  // namespace
}  // namespace vantrel
