// What the process may use of the machine: the host's cores and memory,
// lowered to the limits of the process's control group where they are set
// (a container limited to 2 GiB on a 64 GiB host has 2 GiB). Defaults taken
// from the machine (the heavy places, the body budget) read these.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct MachineLimits {
  unsigned cores = 1;
  uint64_t memory_bytes = 0;  // 0: not known
  // Set where the process may run on fewer cores than the host has online
  // (its CPU affinity, as taskset or a container's cpuset sets it).
  bool cores_from_affinity = false;
  // Set where a control group's limit lowered the host's figure.
  bool cores_from_group = false;
  bool memory_from_group = false;

  // The host (cores this process may run on, physical memory) lowered to
  // the limits of its control group, read from /proc/self/cgroup and
  // /sys/fs/cgroup.
  static MachineLimits Read();

  // A file's whole text, or nothing when it cannot be read.
  using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
  // The host lowered to the control group's limits, the files read through
  // read. Version 2 (a unified hierarchy: /sys/fs/cgroup/cgroup.controllers
  // exists): memory.max and cpu.max of the process's group and of every
  // group above it. Version 1 otherwise: memory.limit_in_bytes of the
  // memory hierarchy, cpu.cfs_quota_us and cpu.cfs_period_us of the cpu
  // hierarchy, likewise up to the hierarchy's root. The lowest limit found
  // counts; a file missing or unreadable sets none.
  static MachineLimits Lowered(MachineLimits host, const FileReader& read);

  // The parsing, on the files' texts (a trailing line feed allowed):
  // memory.max ("max" or bytes) or memory.limit_in_bytes (bytes): the bytes;
  // nothing for "max", 0 or anything else.
  static std::optional<uint64_t> ParseMemoryLimit(std::string_view text);
  // cpu.max ("max PERIOD" or "QUOTA PERIOD", in microseconds): the cores the
  // quota buys, rounded up; nothing for "max" or anything malformed.
  static std::optional<unsigned> ParseCpuMax(std::string_view text);
  // cpu.cfs_quota_us and cpu.cfs_period_us: as cpu.max; a quota of -1 is none.
  static std::optional<unsigned> ParseCfsQuota(std::string_view quota, std::string_view period);
  // The group of /proc/self/cgroup ("ID:CONTROLLERS:PATH" a line): with an
  // empty controller the unified hierarchy's ("0::PATH"), otherwise the
  // version 1 hierarchy whose controllers include it; the mount's folder
  // name (the controllers as listed, "cpu,cpuacct") in *hierarchy. Nothing
  // when there is no such line or its path is not absolute or climbs ("..").
  static std::optional<std::string> GroupOf(std::string_view proc_self_cgroup,
                                            std::string_view controller,
                                            std::string* hierarchy = nullptr);
};

}  // namespace core
