// Which portals a meter-read operation may touch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace meter::read {

// All portals (the "system" login), or only the caller's own.
struct Scope {
  std::optional<std::string> portal;  // empty: every portal
  // A caller without a portal of its own may touch none.
  bool Allows(std::string_view p) const { return !portal || (!portal->empty() && *portal == p); }
};

}  // namespace meter::read
