#pragma once

#include <string>

namespace core {

// A random version-4 UUID in its 36-character lower-case text form, from the
// system's random source: fit for secrets such as API tokens.
std::string NewUUID();

// A version-4 UUID from a fast per-thread generator (seeded from the system's
// random source): for correlation IDs, never for secrets.
std::string NewCorrelationID();

// True for a version-4 UUID text in lower-case canonical form.
bool IsUUIDv4(const std::string& text);

}  // namespace core
