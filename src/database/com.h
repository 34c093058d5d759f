// The catalogue of communication types (tables com and read_source, read only).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "database/database.h"

namespace database {

// A reading source that delivers readings for a communication type.
struct Source {
  std::string Name;
  bool PullReads = false;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// One communication type with its reading sources.
struct ComType {
  std::string Com;
  bool Smart = false;
  bool Managed = false;  // driven through a connector pipe
  std::vector<database::Source> Source;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

using ComTypes = std::vector<ComType>;
// The catalogue by type name.
using Coms = std::map<std::string, ComType>;

void WriteJson(core::JsonWriter& w, const Coms& coms);
// The log form of a list: an array of the types' log objects.
std::string LogObject(const ComTypes& list);

// The whole catalogue with each type's sources; a later row of a name
// replaces an earlier one. Errors: "failed to parse com type information: %w",
// "failed to pares com types: %w", "failed to parse com types: %w".
[[nodiscard]] core::Result<Coms> GetAllComs(Database& h);

// The types owning a reading source whose name contains `source` (taken
// literally: "%" and "_" match only themselves), one entry per matching
// source. Error: "failed to get meter com type source: %w".
[[nodiscard]] core::Result<ComTypes> GetComBySource(Database& h, std::string_view source);

// True when the catalogue has a row of that name with a non-zero key; false
// on any failure.
bool ValidateComTypeTx(db::Tx& tx, std::string_view name);

}  // namespace database
