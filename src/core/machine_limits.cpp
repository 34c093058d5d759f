/*
 * Works out how many cores and how much memory the process may use. Read asks the system for the
 * host's figures and hands them to Lowered together with a reader for real files. Lowered finds
 * the process's group with GroupOf, walks from that group's folder up to the mount's root and
 * passes each limit file's text to a parser. A parsed limit can lower a figure but not raise it,
 * and text that does not parse counts as no limit. File access goes through the reader argument,
 * so Lowered itself keeps no state and touches no disk.
 */
#include "core/machine_limits.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace core {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// A whole decimal number of the entire text (no sign, no blanks).
std::optional<uint64_t> Number(std::string_view s) {
  uint64_t n = 0;
  // from_chars into an unsigned type takes neither sign nor leading blanks, so "-1" fails here.
  // Comparing end with the end of the text rejects "2G", and ec rejects a number beyond 64 bits.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The cores a quota of microseconds per period buys, rounded up.
std::optional<unsigned> Cores(std::string_view quota, std::string_view period) {
  auto q = Number(quota);
  auto p = Number(period);
  // A zero period would divide by zero below, and a zero quota would give 0 cores, so both count
  // as no limit.
  if (!q || !p || *q == 0 || *p == 0) return std::nullopt;
  // Rounds up through the remainder, because adding period - 1 to the quota first could overflow:
  // 150000 / 100000 is 1 with a remainder, so 2 cores.
  const uint64_t cores = *q / *p + (*q % *p != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<uint64_t>(cores, std::numeric_limits<unsigned>::max()));
}

// Calls each with the folder of group below base and with every folder
// above it up to base itself.
template <class Fn>
void Upwards(const std::string& base, std::string group, const Fn& each) {
  // For base B and group "/a/b" the calls get B/a/b, B/a and B. The group must start with "/" and
  // have no "/" at its end, as GroupOf returns it; without any slash, rfind would find nothing,
  // the group would stay as it is and the loop would not end.
  for (;;) {
    each(group == "/" ? base : base + group);
    if (group == "/") return;
    const size_t slash = group.rfind('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Copies until the stream ends instead of asking for a size first, as files under /proc report a
  // size of 0.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The cores this process may run on (its affinity), else those online;
// *from_affinity set where the affinity leaves out some of those online.
unsigned HostCores(bool* from_affinity) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      *from_affinity = online > 0 && n < online;
      return static_cast<unsigned>(n);
    }
  }
  // Reached when the affinity cannot be read or is empty. hardware_concurrency may return 0 when
  // it does not know, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t HostMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure, which must not reach the unsigned product; 0 stands for not
  // known.
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

}  // namespace

std::optional<uint64_t> MachineLimits::ParseMemoryLimit(std::string_view text) {
  auto bytes = Number(Trim(text));
  if (!bytes || *bytes == 0) return std::nullopt;
  return bytes;
}

std::optional<unsigned> MachineLimits::ParseCpuMax(std::string_view text) {
  text = Trim(text);
  const size_t gap = text.find_first_of(kBlanks);
  if (gap == std::string_view::npos) return std::nullopt;
  // The remainder still begins with the blanks of the gap, so it is trimmed again; "400000
  // 100000" with two blanks still gives 4 cores.
  return Cores(text.substr(0, gap), Trim(text.substr(gap)));
}

std::optional<unsigned> MachineLimits::ParseCfsQuota(std::string_view quota,
                                                     std::string_view period) {
  return Cores(Trim(quota), Trim(period));
}

std::optional<std::string> MachineLimits::GroupOf(std::string_view proc_self_cgroup,
                                                  std::string_view controller,
                                                  std::string* hierarchy) {
  std::string_view rest = proc_self_cgroup;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    // Only the first two colons separate fields, so a path may itself contain colons.
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view path = Trim(line.substr(c2 + 1));
    bool match = false;
    if (controller.empty()) {
      match = id == "0" && controllers.empty();
    } else {
      std::string_view list = controllers;
      // Compares whole entries of the comma-separated list, so "cpu" matches in "cpu,cpuacct" but
      // not in a list holding just "cpuacct".
      while (!match && !list.empty()) {
        const size_t comma = list.find(',');
        match = list.substr(0, comma) == controller;
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    }
    if (!match) continue;
    const bool climbs = path.find("/..") != std::string_view::npos;
    // The first matching line decides: an unusable path ends the search instead of trying later
    // lines, and *hierarchy is left untouched.
    if (path.empty() || path.front() != '/' || climbs) return std::nullopt;
    if (hierarchy) *hierarchy = std::string(controllers);
    std::string group(path);
    while (group.size() > 1 && group.back() == '/') group.pop_back();
    return group;
  }
  return std::nullopt;
}

MachineLimits MachineLimits::Lowered(MachineLimits host, const FileReader& read) {
  MachineLimits out = host;
  out.cores = std::max(1u, out.cores);
  auto memory = [&out](std::optional<uint64_t> m) {
    // A memory figure of 0 means not known, so any limit replaces it; otherwise the limit must be
    // strictly lower, and an equal one leaves the flag unset.
    if (m && (out.memory_bytes == 0 || *m < out.memory_bytes)) {
      out.memory_bytes = *m;
      out.memory_from_group = true;
    }
  };
  auto cores = [&out](std::optional<unsigned> c) {
    if (c && *c < out.cores) {
      out.cores = *c;
      out.cores_from_group = true;
    }
  };
  const std::string root(kCgroupRoot);
  const auto self = read("/proc/self/cgroup");
  const std::string_view groups = self ? std::string_view(*self) : std::string_view{};
  // Only the presence of this file matters; its text is ignored.
  if (read(root + "/cgroup.controllers")) {
    // Without a usable group the walk still visits the root folder, where a container with its own
    // namespace finds its limits.
    Upwards(root, GroupOf(groups, "").value_or("/"), [&](const std::string& dir) {
      if (auto t = read(dir + "/memory.max")) memory(ParseMemoryLimit(*t));
      if (auto t = read(dir + "/cpu.max")) cores(ParseCpuMax(*t));
    });
    return out;
  }
  std::string hierarchy;
  if (auto group = GroupOf(groups, "memory", &hierarchy)) {
    // Folders that do not exist under this mount simply yield no text, so a path named from the
    // host's view still ends at the root's own files.
    Upwards(root + "/" + hierarchy, *group, [&](const std::string& dir) {
      if (auto t = read(dir + "/memory.limit_in_bytes")) memory(ParseMemoryLimit(*t));
    });
  }
  if (auto group = GroupOf(groups, "cpu", &hierarchy)) {
    Upwards(root + "/" + hierarchy, *group, [&](const std::string& dir) {
      auto quota = read(dir + "/cpu.cfs_quota_us");
      auto period = read(dir + "/cpu.cfs_period_us");
      if (quota && period) cores(ParseCfsQuota(*quota, *period));
    });
  }
  return out;
}

MachineLimits MachineLimits::Read() {
  MachineLimits host;
  host.cores = HostCores(&host.cores_from_affinity);
  host.memory_bytes = HostMemory();
  return Lowered(host, ReadFile);
}

}  // namespace core
