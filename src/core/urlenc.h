// URL query escaping and form encoding as browsers and Go's net/url do it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Escapes text for a query component: ASCII letters, digits, "-", "_", "."
// and "~" stay, a blank becomes "+", every other byte "%XX" (upper case).
std::string QueryEscape(std::string_view text);

// Escapes text for a path segment: as QueryEscape, but a blank becomes "%20"
// and the sub-delimiters and ":" "@" stay.
std::string PathEscape(std::string_view text);

// Sorted name -> values.
using FormValues = std::map<std::string, std::vector<std::string>>;

// "name=value&..." with the names in sorted order and each value in its
// order, names and values escaped with QueryEscape.
std::string EncodeForm(const FormValues& values);

// Decodes a query text into its values (malformed pairs are skipped).
FormValues ParseQuery(std::string_view raw);

}  // namespace core
