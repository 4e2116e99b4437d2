// The memory and CPU limits of control groups, read from fake v1, v2 and
// hybrid trees, and the batch budget under a memory cgroup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "batch/budget.hpp"
#include "limits.hpp"
#include "support/files.hpp"
#include "threads.hpp"

namespace {

namespace fs = std::filesystem;
using quorvex::batch::MemoryBudget;
using quorvex::batch::MemoryRoom;
using quorvex::limits::Sources;
using quorvex::testing::TempDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The mounts of a pure v2 system, of a v1 system (an optional field on the
// cpu line), and of a hybrid one.
constexpr const char* kV2Mounts = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1Mounts =
    "24 22 0:20 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "33 24 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:7 - cgroup cgroup rw,cpu,cpuacct\n"
    "34 24 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "36 24 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr const char* kHybridMounts =
    "24 22 0:20 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "33 24 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "34 24 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "36 24 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 24 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The tests expect this v1 limit figure to give no memory room, as in the "v1 unlimited" case, and
// a quota of -1 to give no CPU figure.
constexpr const char* kV1Unlimited = "9223372036854771712\n";

// One fake tree and the figures it must give; std::nullopt in memory or cpus means the functions
// must report no figure at all.
struct Case {
  const char* name;
  const char* cgroup;     // /proc/self/cgroup
  const char* mountinfo;  // /proc/self/mountinfo
  // Keys are paths relative to the temporary root that stands in for "/", so
  // "sys/fs/cgroup/app/memory.max" sits where the mount point /sys/fs/cgroup puts it.
  std::map<std::string, std::string> files;  // below the mount points
  std::optional<std::uint64_t> memory;
  std::optional<unsigned> cpus;
};

const Case kCases[] = {
    {"v2 limit less usage, no quota", "0::/app\n", kV2Mounts,
     {{"sys/fs/cgroup/app/memory.max", "1073741824\n"},
      {"sys/fs/cgroup/app/memory.current", "268435456\n"},
      {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
     768 * kMiB, std::nullopt},
    {"v2 quota of one and a half CPUs rounds up", "0::/app\n", kV2Mounts,
     {{"sys/fs/cgroup/app/memory.max", "max\n"}, {"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
     std::nullopt, 2u},
    {"v2 quota of half a CPU is one", "0::/app\n", kV2Mounts,
     {{"sys/fs/cgroup/app/cpu.max", "50000 100000\n"}}, std::nullopt, 1u},
    {"v2 a parent's limit binds", "0::/outer/inner\n", kV2Mounts,
     {{"sys/fs/cgroup/outer/memory.max", "536870912\n"},
      {"sys/fs/cgroup/outer/memory.current", "419430400\n"},
      {"sys/fs/cgroup/outer/cpu.max", "100000 100000\n"},
      {"sys/fs/cgroup/outer/inner/memory.max", "max\n"},
      {"sys/fs/cgroup/outer/inner/memory.current", "104857600\n"},
      {"sys/fs/cgroup/outer/inner/cpu.max", "400000 100000\n"}},
     112 * kMiB, 1u},
    {"v2 a child's limit binds", "0::/outer/inner\n", kV2Mounts,
     {{"sys/fs/cgroup/outer/memory.max", "1073741824\n"},
      {"sys/fs/cgroup/outer/memory.current", "209715200\n"},
      {"sys/fs/cgroup/outer/cpu.max", "800000 100000\n"},
      {"sys/fs/cgroup/outer/inner/memory.max", "314572800\n"},
      {"sys/fs/cgroup/outer/inner/memory.current", "104857600\n"},
      {"sys/fs/cgroup/outer/inner/cpu.max", "250000 100000\n"}},
     200 * kMiB, 3u},
    {"usage above the limit leaves no room", "0::/app\n", kV2Mounts,
     {{"sys/fs/cgroup/app/memory.max", "104857600\n"}, {"sys/fs/cgroup/app/memory.current", "115343360\n"}},
     0u, std::nullopt},
    {"v1 limit less usage and quota over period", "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n", kV1Mounts,
     {{"sys/fs/cgroup/memory/memory.limit_in_bytes", kV1Unlimited},
      {"sys/fs/cgroup/memory/memory.usage_in_bytes", "4294967296\n"},
      {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "536870912\n"},
      {"sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "104857600\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
     412 * kMiB, 2u},
    {"v1 unlimited", "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n", kV1Mounts,
     {{"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", kV1Unlimited},
      {"sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "104857600\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
     std::nullopt, std::nullopt},
    {"v1 mount showing the process's own cgroup as its root", "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n",
     "36 24 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"
     "33 24 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n",
     {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n"},
      {"sys/fs/cgroup/memory/memory.usage_in_bytes", "536866816\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     4096u, 1u},
    {"hybrid: the v1 controller's files, not the unified mount's",
     "0::/user.slice\n4:memory:/user.slice\n1:cpu:/user.slice\n2:cpuacct:/user.slice\n", kHybridMounts,
     {{"sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "2147483648\n"},
      {"sys/fs/cgroup/memory/user.slice/memory.usage_in_bytes", "1073741824\n"},
      {"sys/fs/cgroup/cpu/user.slice/cpu.cfs_quota_us", "200000\n"},
      {"sys/fs/cgroup/cpu/user.slice/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpuacct/user.slice/cpu.cfs_quota_us", "50000\n"},
      {"sys/fs/cgroup/cpuacct/user.slice/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/unified/user.slice/memory.max", "1\n"},
      {"sys/fs/cgroup/unified/user.slice/memory.current", "0\n"},
      {"sys/fs/cgroup/unified/user.slice/cpu.max", "10000 100000\n"}},
     1024 * kMiB, 2u},
    {"container namespace: the process at the root", "0::/\n", kV2Mounts,
     {{"sys/fs/cgroup/memory.max", "536870912\n"},
      {"sys/fs/cgroup/memory.current", "134217728\n"},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     384 * kMiB, 1u},
    {"a mount point with an escaped space", "0::/app\n",
     "30 23 0:26 / /sys/fs/cg\\040root rw - cgroup2 cgroup2 rw\n",
     {{"sys/fs/cg root/app/memory.max", "2097152\n"},
      {"sys/fs/cg root/app/memory.current", "1048576\n"},
      {"sys/fs/cg root/app/cpu.max", "300000 100000\n"}},
     kMiB, 3u},
    {"a cgroup outside the mount's root", "0::/../other\n4:memory:/other\n",
     "36 24 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"
     "30 23 0:26 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
     {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n"},
      {"sys/fs/cgroup/memory/memory.usage_in_bytes", "0\n"},
      {"sys/fs/cgroup/unified/memory.max", "536870912\n"},
      {"sys/fs/cgroup/unified/memory.current", "0\n"}},
     std::nullopt, std::nullopt},
    {"cpuacct alone is not the cpu controller", "2:cpuacct:/x\n",
     "34 24 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
     {{"sys/fs/cgroup/cpuacct/x/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpuacct/x/cpu.cfs_period_us", "100000\n"}},
     std::nullopt, std::nullopt},
    {"missing files", "0::/app\n", kV2Mounts,
     {{"sys/fs/cgroup/app/memory.max", "536870912\n"}, {"sys/fs/cgroup/app/cpu.weight", "100\n"}},
     std::nullopt, std::nullopt},
    {"no hierarchy mounted", "0::/app\n", "24 22 0:20 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n",
     {{"sys/fs/cgroup/app/memory.max", "536870912\n"}, {"sys/fs/cgroup/app/memory.current", "0\n"}},
     std::nullopt, std::nullopt},
    {"garbage figures are left out", "0::/a/b\n", kV2Mounts,
     {{"sys/fs/cgroup/a/memory.max", "12abc\n"},
      {"sys/fs/cgroup/a/memory.current", "0\n"},
      {"sys/fs/cgroup/a/cpu.max", "100000\n"},
      {"sys/fs/cgroup/a/b/memory.max", "536870912\n"},
      {"sys/fs/cgroup/a/b/memory.current", "-1\n"},
      {"sys/fs/cgroup/a/b/cpu.max", "-5 100000\n"}},
     std::nullopt, std::nullopt},
    {"a zero period or quota, or a figure too long", "4:memory:/x\n3:cpu,cpuacct:/x\n", kV1Mounts,
     {{"sys/fs/cgroup/memory/x/memory.limit_in_bytes", std::string(300, '1') + "\n"},
      {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "0\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "0\n"},
      {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "0\n"}},
     std::nullopt, std::nullopt},
    {"garbage lists", "memory\n::\n9:memory\n", "garbage\n - cgroup2\n\n",
     {{"sys/fs/cgroup/memory.max", "1\n"}, {"sys/fs/cgroup/memory.current", "0\n"}},
     std::nullopt, std::nullopt},
};

// Parent folders are made first so deep case paths can be written in one call; the stream
// truncates any earlier file and binary mode keeps the text byte for byte.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Puts the cgroup list and mountinfo under proc/ in the temporary folder and passes the folder
// itself as the root, so the absolute mount points in mountinfo resolve inside it.
Sources fake(const TempDir& t, const std::string& cgroup, const std::string& mountinfo) {
  write(t / "proc/cgroup", cgroup);
  write(t / "proc/mountinfo", mountinfo);
  return Sources{t / "proc/cgroup", t / "proc/mountinfo", t.path()};
}

// Each case gets its own TempDir, so no file from an earlier case can supply a level or a figure
// to the next. SCOPED_TRACE tags any failure with the case's name.
TEST(Limits, FiguresOfFakeTrees) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const Sources sources = fake(t, c.cgroup, c.mountinfo);
    // The figure files are written after fake() has written the lists; both must be in place
    // before either function reads.
    for (const auto& [rel, text] : c.files) write(t / rel, text);
    // Memory and CPU are checked independently, so a case can expect one figure and not the other,
    // as in "v2 quota of half a CPU is one".
    EXPECT_EQ(quorvex::limits::cgroup_memory_room(sources), c.memory);
    EXPECT_EQ(quorvex::limits::cgroup_cpu_quota(sources), c.cpus);
  }
}

// Sources that cannot be read yield std::nullopt rather than an error or a default figure.
TEST(Limits, UnreadableSourcesGiveNoFigure) {
  TempDir t;
  // The lists themselves missing.
  const Sources missing{t / "no-cgroup", t / "no-mountinfo", t.path()};
  // Neither the cgroup list nor mountinfo exists here, so no mount or cgroup path can be found.
  EXPECT_EQ(quorvex::limits::cgroup_memory_room(missing), std::nullopt);
  EXPECT_EQ(quorvex::limits::cgroup_cpu_quota(missing), std::nullopt);

  // A FIFO in place of a figure is refused, never waited on; a folder too.
  const Sources sources = fake(t, "0::/app\n", kV2Mounts);
  // mkfifo makes no parent folders, so the cgroup's folder is created before the FIFO is put at
  // memory.max.
  fs::create_directories(t / "sys/fs/cgroup/app");
  ASSERT_EQ(::mkfifo((t / "sys/fs/cgroup/app/memory.max").c_str(), 0600), 0);
  // memory.current is a normal readable file, so the missing memory figure can only come from
  // refusing the FIFO at memory.max.
  write(t / "sys/fs/cgroup/app/memory.current", "0\n");
  // A folder standing where cpu.max should be must give no CPU figure either.
  fs::create_directories(t / "sys/fs/cgroup/app/cpu.max");
  EXPECT_EQ(quorvex::limits::cgroup_memory_room(sources), std::nullopt);
  EXPECT_EQ(quorvex::limits::cgroup_cpu_quota(sources), std::nullopt);

  // The process's own figures: whatever this machine gives, never a quota of 0.
  const auto quota = quorvex::limits::cgroup_cpu_quota();
  // Runs against the real process's sources, so only the lower bound is checked: a CPU quota, when
  // present, is at least 1. The memory call is only made to show it returns on this machine.
  EXPECT_TRUE(!quota || *quota >= 1);
  (void)quorvex::limits::cgroup_memory_room();
}

// total_for takes a thread count and a MemoryRoom. Going by these checks, the second field is
// physical memory available, of which half counts, and the third is the cgroup's room. The
// smallest of these, less a kThreadStack for each thread and one kReserve, is the budget, never
// below 1.
TEST(Limits, TheBatchBudgetKeepsWithinTheCgroupsRoom) {
  // kGiB is 1073741824, defined locally beside the file-wide kMiB.
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  using quorvex::threads::kReserve;
  using quorvex::threads::kThreadStack;
  // The cgroup's room, less what the run's threads take, when it is the smallest.
  EXPECT_EQ(MemoryBudget::total_for(4, MemoryRoom{std::nullopt, 32 * kGiB, kGiB}), kGiB - 4 * kThreadStack - kReserve);
  // With the 1 GiB cgroup room the smallest, adding a first field of 16 GiB and dropping the 32
  // GiB physical figure leaves the budget unchanged.
  EXPECT_EQ(MemoryBudget::total_for(4, MemoryRoom{16 * kGiB, 32 * kGiB, kGiB}),
            MemoryBudget::total_for(4, MemoryRoom{std::nullopt, std::nullopt, kGiB}));
  // Half the physical memory available, when that is smaller.
  EXPECT_EQ(MemoryBudget::total_for(4, MemoryRoom{std::nullopt, kGiB, kGiB}),
            MemoryBudget::total_for(4, MemoryRoom{std::nullopt, kGiB, std::nullopt}));
  // A cgroup with no room left for the threads: every item runs alone.
  EXPECT_EQ(MemoryBudget::total_for(16, MemoryRoom{std::nullopt, 32 * kGiB, 200 * kMiB}), 1u);
  // Zero threads with zero cgroup room still gives 1; the floor of 1 holds even when nothing is
  // subtracted but kReserve.
  EXPECT_EQ(MemoryBudget::total_for(0, MemoryRoom{std::nullopt, std::nullopt, 0}), 1u);
}

}  // namespace
