// A stand-in for the outgoing HTTP client in fuzz targets: the targets link
// this instead of the real client, so the code that reads a peer's answer
// runs in-process on the fuzzer's bytes. Single-threaded use only.
#pragma once

#include <vector>

#include "outbound/http_client.h"

namespace fuzzstub {

// The answers of the next requests, in order; the last one repeats.
void SetResponses(std::vector<outbound::Response> responses);

// The requests made since the last SetResponses.
int Requests();

}  // namespace fuzzstub
