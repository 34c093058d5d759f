/*
 * Checks the limit logic from the inside out: first the parsers on literal file texts, then the
 * search for the process's group, then the whole lowering of a host's figures. Lowering gets a
 * reader backed by a map from path to text, so control group layouts of both versions can be laid
 * out without touching the machine. A path absent from the map reads as a missing file. The last
 * test alone uses the real system, and therefore asserts bounds instead of exact figures.
 */
#include "core/machine_limits.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using core::MachineLimits;

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(MachineLimits, ParsesTheLimitFiles) {
  struct Memory {
    std::string text;
    std::optional<uint64_t> bytes;
  };
  // Zero, signs, unit suffixes and inner blanks must all give nothing rather than a partly read
  // number: "12 34" is not 12. The huge version 1 figure does parse, since it fits in 64 bits; it
  // is discarded later, when it is compared with the host's memory.
  const Memory memory[] = {
      {"max\n", std::nullopt},                            // v2: no limit
      {"2147483648\n", 2 * kGiB},                         // v2 and v1
      {"9223372036854771712\n", 9223372036854771712ull},  // v1's "unlimited": above any host
      {"0\n", std::nullopt},
      {"", std::nullopt},
      {"-1\n", std::nullopt},
      {"2G\n", std::nullopt},
      {"12 34\n", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : memory) {
    EXPECT_EQ(MachineLimits::ParseMemoryLimit(c.text), c.bytes) << c.text;
  }

  struct Cpu {
    std::string text;
    std::optional<unsigned> cores;
  };
  // Quotas that are not whole multiples of the period round up: 150000 of 100000 gives 2, and
  // 50000 of 100000 gives 1 instead of 0. A quota without a period is malformed, so "200000" alone
  // gives nothing.
  const Cpu cpu[] = {
      {"max 100000\n", std::nullopt}, {"max\n", std::nullopt},      {"200000 100000\n", 2u},
      {"150000 100000\n", 2u},        {"50000 100000\n", 1u},       {"400000  100000", 4u},
      {"200000 0\n", std::nullopt},   {"0 100000\n", std::nullopt}, {"x 100000\n", std::nullopt},
      {"200000\n", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cpu) EXPECT_EQ(MachineLimits::ParseCpuMax(c.text), c.cores) << c.text;

  struct Cfs {
    std::string quota, period;
    std::optional<unsigned> cores;
  };
  // 250000 / 100000 is 2 with a remainder, so 3 cores. Either half being unreadable cancels the
  // limit, even next to a good quota.
  const Cfs cfs[] = {
      {"-1\n", "100000\n", std::nullopt}, {"300000\n", "100000\n", 3u},
      {"250000\n", "100000\n", 3u},       {"300000\n", "garbage\n", std::nullopt},
      {"", "100000\n", std::nullopt},
  };
  for (const auto& c : cfs) {
    EXPECT_EQ(MachineLimits::ParseCfsQuota(c.quota, c.period), c.cores) << c.quota;
  }
}

TEST(MachineLimits, FindsTheProcessGroup) {
  const std::string v2 = "0::/system.slice/vantu.service\n";
  // One line for each hierarchy, as on a host that mounts version 1 and the unified one side by
  // side; cpu and cpuacct share a line and so share a folder name.
  const std::string v1 =
      "12:memory:/docker/abc\n"
      "4:cpu,cpuacct:/docker/abc\n"
      "1:name=systemd:/docker/abc\n"
      "0::/docker/abc\n";
  struct Case {
    std::string text, controller;
    std::optional<std::string> group;
    std::string hierarchy;
  };
  // Asking for "cpu" or "cpuacct" gives the same folder "cpu,cpuacct", as the whole list is
  // returned and not the entry that matched. The version 2 text has no memory line, so asking it
  // for "memory" finds nothing, and a path that climbs is refused although its line matches.
  const Case cases[] = {
      {v2, "", "/system.slice/vantu.service", ""},
      {"0::/\n", "", "/", ""},
      {v2, "memory", std::nullopt, ""},
      {v1, "memory", "/docker/abc", "memory"},
      {v1, "cpu", "/docker/abc", "cpu,cpuacct"},
      {v1, "cpuacct", "/docker/abc", "cpu,cpuacct"},
      {v1, "systemd", std::nullopt, ""},  // "name=systemd" is no controller
      {"0::/../../outside\n", "", std::nullopt, ""},
      {"garbage", "", std::nullopt, ""},
      {"", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::string hierarchy;
    EXPECT_EQ(MachineLimits::GroupOf(c.text, c.controller, &hierarchy), c.group)
        << c.text << " " << c.controller;
    // The hierarchy is compared just for the cases that find a group, since it carries no result
    // otherwise.
    if (c.group) {
      EXPECT_EQ(hierarchy, c.hierarchy) << c.text << " " << c.controller;
    }
  }
}

// The host lowered to what the files of a control group say, read through
// a table of paths instead of the machine's files.
TEST(MachineLimits, HostLoweredToTheGroupsLimits) {
  using Files = std::map<std::string, std::string>;
  // The baseline for all the cases in the table; its flags start out false, so a flag set in the
  // result was set by Lowered.
  const MachineLimits host{.cores = 64, .memory_bytes = 64 * kGiB};
  struct Case {
    std::string name;
    Files files;
    unsigned cores;
    uint64_t memory;
  };
  // Each case lists just the files that exist; cgroup.controllers among them selects version 2,
  // even when it holds a bare line feed. In the nested case 8 GiB on a.slice loses to 4 GiB on
  // b.slice, while the 3 cores come from a.slice alone. The limits above the host's are 128 GiB
  // and 12800000 / 100000 = 128 cores, both over 64. In the version 1 container case /docker/abc
  // and /docker have no files, so the walk reaches the hierarchy's root and finds 1 GiB and 1 core
  // there.
  const Case cases[] = {
      {"no control group files", {}, 64, 64 * kGiB},
      {"v2 container (own namespace: its group is the root)",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
        {"/sys/fs/cgroup/memory.max", "2147483648\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2,
       2 * kGiB},
      {"v2 unlimited",
       {{"/proc/self/cgroup", "0::/user.slice\n"},
        {"/sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
       64,
       64 * kGiB},
      {"v2 limits on the groups above the process's, the lowest counts",
       {{"/proc/self/cgroup", "0::/a.slice/b.slice/c.service\n"},
        {"/sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
        {"/sys/fs/cgroup/a.slice/b.slice/c.service/memory.max", "max\n"},
        {"/sys/fs/cgroup/a.slice/b.slice/memory.max", "4294967296\n"},
        {"/sys/fs/cgroup/a.slice/memory.max", "8589934592\n"},
        {"/sys/fs/cgroup/a.slice/cpu.max", "300000 100000\n"}},
       3,
       4 * kGiB},
      {"v2 limits above the host's count for nothing",
       {{"/proc/self/cgroup", "0::/big\n"},
        {"/sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
        {"/sys/fs/cgroup/big/memory.max", "137438953472\n"},
        {"/sys/fs/cgroup/big/cpu.max", "12800000 100000\n"}},
       64,
       64 * kGiB},
      {"v2 garbage",
       {{"/proc/self/cgroup", "0::/g\n"},
        {"/sys/fs/cgroup/cgroup.controllers", "\n"},
        {"/sys/fs/cgroup/g/memory.max", "lots\n"},
        {"/sys/fs/cgroup/g/cpu.max", "some\n"}},
       64,
       64 * kGiB},
      {"v1 (no unified hierarchy), the group's path as the host names it",
       {{"/proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n"},
        {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "2147483648\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       2,
       2 * kGiB},
      {"v1 in a container whose mounts show its own group at their root",
       {{"/proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1,
       1 * kGiB},
      {"v1 unlimited",
       {{"/proc/self/cgroup", "12:memory:/\n4:cpu,cpuacct:/\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       64,
       64 * kGiB},
  };
  for (const auto& c : cases) {
    // Captures the case by reference, which holds because Lowered calls the reader only while it
    // runs.
    auto read = [&c](const std::string& path) -> std::optional<std::string> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    const MachineLimits got = MachineLimits::Lowered(host, read);
    EXPECT_EQ(got.cores, c.cores) << c.name;
    EXPECT_EQ(got.memory_bytes, c.memory) << c.name;
    // A flag must be set exactly when its figure differs from the host's, so a limit that was read
    // but did not lower anything must leave it false.
    EXPECT_EQ(got.cores_from_group, c.cores != host.cores) << c.name;
    EXPECT_EQ(got.memory_from_group, c.memory != host.memory_bytes) << c.name;
  }
  // A host whose memory is not known takes the group's.
  const MachineLimits unknown = MachineLimits::Lowered(
      {.cores = 8, .memory_bytes = 0}, [](const std::string& path) -> std::optional<std::string> {
        // An empty text is still a file that exists, so version 2 is chosen. /proc/self/cgroup is
        // missing here, so the group falls back to "/" and memory.max is read from the root
        // folder.
        if (path == "/sys/fs/cgroup/cgroup.controllers") return "";
        if (path == "/sys/fs/cgroup/memory.max") return "1073741824\n";
        return std::nullopt;
      });
  // Any limit beats an unknown 0, which a plain "lower than" comparison would never replace. No
  // cpu.max is supplied, so the 8 cores stay.
  EXPECT_EQ(unknown.memory_bytes, kGiB);
  EXPECT_TRUE(unknown.memory_from_group);
  EXPECT_EQ(unknown.cores, 8u);
}

// This machine: never more than the host, never nothing.
TEST(MachineLimits, ReadsThisMachine) {
  // Exact values depend on where the test runs. Cores cannot be 0, because Lowered raises them to
  // at least 1; memory above 0 needs the system to report its physical pages or a group to set a
  // limit.
  const MachineLimits m = MachineLimits::Read();
  EXPECT_GE(m.cores, 1u);
  EXPECT_GT(m.memory_bytes, 0u);
}

}  // namespace
