#pragma once
// What the process's control groups still allow it: the memory its memory
// cgroup has left before the kernel reclaims or kills, and the CPUs its CPU
// quota pays for. A container limited this way still shows the whole machine
// in /proc/meminfo and in the CPU mask.
//
// The process's cgroup is found through /proc/self/cgroup and the mounted
// hierarchies through /proc/self/mountinfo: cgroup v2 (the unified mount),
// cgroup v1 (a mount per controller, named in its super options), and the
// hybrid of both, where a v1 controller's files hold the figures. Every
// level from the process's cgroup up to the root of the mounted hierarchy
// counts, since a parent's limit binds its children; the smallest wins.
//
// Every file is read bounded, without waiting and without throwing; a file
// that is missing, not a regular file, too long or not of the expected form
// leaves its level's figure out.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvex::limits {

// Where the figures are read from: the process's own files on a running
// system; a fake tree elsewhere.
struct Sources {
  std::filesystem::path cgroup = "/proc/self/cgroup";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  // Put before every mount point that mountinfo names.
  std::filesystem::path prefix;
};

// What the memory cgroup still allows, in bytes: its limit less its usage
// (v2 memory.max - memory.current, v1 memory.limit_in_bytes -
// memory.usage_in_bytes), 0 where the usage has reached the limit, the
// smallest along the path. None when no level sets a limit or none can be
// read.
std::optional<std::uint64_t> cgroup_memory_room(const Sources& sources) noexcept;
std::optional<std::uint64_t> cgroup_memory_room() noexcept;

// How many CPUs the CPU quota pays for: quota / period, rounded up and at
// least 1 (v2 cpu.max, v1 cpu.cfs_quota_us and cpu.cfs_period_us), the
// smallest along the path. None when no level sets a quota or none can be
// read.
std::optional<unsigned> cgroup_cpu_quota(const Sources& sources) noexcept;
std::optional<unsigned> cgroup_cpu_quota() noexcept;

}  // namespace quorvex::limits
