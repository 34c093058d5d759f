#pragma once

#include <string>

namespace core {

// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUUID();

// True for a version-4 UUID text in lower-case canonical form.
bool IsUUIDv4(const std::string& text);

}  // namespace core
