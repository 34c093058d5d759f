// Near the connection bound, once no idle connection and no slow header is
// left to close, connections reading a request body slower than every body
// must come are closed too: those of the party that holds the most of them
// first, each party's slowest first, so that one client's crowd of trickling
// bodies gives way before anyone else's upload. Callers without credentials
// count as one party here, whatever addresses they come from: a crowd spread
// over many addresses (one connection each) must not outlast a portal's two
// uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace http {

// One connection in its body phase, as eviction sees it.
struct BodyPhase {
  uint64_t party = 0;  // a digest of its party's key
  uint64_t bytes = 0;  // bytes of the request read so far
  int64_t nanos = 1;   // time in the body phase so far
  bool crowd = false;  // its caller gave no credentials (party: its address)
};

// Indices into conns of the connections to close, at most want, in order:
// each next one is the slowest (fewest bytes for its time) of the party that
// holds the most connections not yet chosen (among equals, the party whose
// slowest is slowest), the crowd without credentials counted as one party.
std::vector<size_t> BodyEvictionOrder(const std::vector<BodyPhase>& conns, size_t want);

}  // namespace http
