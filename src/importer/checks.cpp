#include <algorithm>
#include <string>

#include "core/column_text.h"
#include "core/words.h"
#include "database/blank_key.h"
#include "importer/internal.h"
#include "validation/email.h"

namespace importer {
namespace {

core::Status Blank(std::string_view column) {
  std::string msg(column);
  msg += " field cannot be left blank";
  return core::Fail(core::ErrorKind::kInvalid, std::move(msg));
}

// The first of the columns (positions from 0) that is empty.
core::Status FirstEmpty(const Row& row,
                        std::initializer_list<std::pair<size_t, std::string_view>> required) {
  for (const auto& [pos, name] : required) {
    if (pos >= row.size() || row[pos].empty()) return Blank(name);
  }
  return {};
}

// Characters of the widest column that a cell of a file goes to: a longer
// cell is no value of any, and it is refused here rather than carried to
// the database (whose refusal of a statement larger than a packet would
// close the connection, as if the database had failed).
constexpr size_t kCellChars = 255;

// Every text cell of a row as the database can take it: UTF-8, and no
// longer than kCellChars. The cells at `read` (positions from 0) are read
// as numbers or dates, never written as text: their rules are their own.
// Error: "<column> field is not valid UTF-8" or "<column> field is longer
// than 255 characters".
core::Status CellsFit(const Row& row, std::span<const std::string_view> header,
                      std::initializer_list<size_t> read = {}) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (std::find(read.begin(), read.end(), i) != read.end()) continue;
    const std::string name =
        (i < header.size() ? std::string(header[i]) : "column " + std::to_string(i + 1)) + " field";
    if (auto st = core::CheckColumnText(name, row[i], kCellChars); !st) return st;
  }
  return {};
}

}  // namespace

core::Status verifyHeader(const Row& header, std::span<const std::string_view> want) {
  if (header.size() != want.size()) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "column count of CSV file (" + std::to_string(header.size()) +
                          ") does not match expected count (" + std::to_string(want.size()) + ")");
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (header[i] != want[i]) {
      return core::Fail(core::ErrorKind::kInvalid, "column " + std::to_string(i + 1) + " is not " +
                                                       std::string(want[i]) + " in CSV file");
    }
  }
  return {};
}

core::Status verifyFileHeader(std::string_view table, const Row& header) {
  if (table == "customers") return verifyHeader(header, customerHeader);
  if (table == "locations") return verifyHeader(header, locationHeader);
  if (table == "meters") return verifyHeader(header, meterHeader);
  return {};
}

core::Status verifyCustomerRow(const Row& row) {
  if (auto st = FirstEmpty(row, {{0, "contract"}}); !st) return st;
  // The name's last word becomes the last name: white space alone is blank.
  if (row.size() < 2 || core::IsBlankText(row[1])) return Blank("name");
  if (auto st = FirstEmpty(row, {{2, "phone1"}, {4, "sms1"}, {6, "email"}}); !st) return st;
  // The address becomes a recipient of mail: one whole address, as the
  // validate route checks it.
  if (!validation::ValidateEmail(row[6])) {
    return core::Fail(core::ErrorKind::kInvalid, "email field is not a valid email address");
  }
  if (auto st = FirstEmpty(row, {{12, "locname"}, {13, "serialnum"}}); !st) return st;
  return CellsFit(row, customerHeader);
}

core::Status verifyLocationRow(const Row& row) {
  if (auto st = FirstEmpty(row, {{0, "locname"},
                                 {1, "locaddr1"},
                                 {3, "loccity"},
                                 {4, "locstate"},
                                 {5, "loczip"},
                                 {9, "contract"},
                                 {10, "serialnum"}});
      !st) {
    return st;
  }
  return CellsFit(row, locationHeader, {8});  // meterinstalldate
}

core::Status verifyMeterRow(const Row& row) {
  if (auto st = FirstEmpty(row, {{0, "serialnum"}, {2, "comtype"}}); !st) return st;
  // A serial number the keys take for the empty one (spaces) would make a
  // meter that no lookup finds.
  if (database::BlankKey(row[0])) return Blank("serialnum");
  if (row.size() < 14 || (row[13] != "currency" && row[13] != "units")) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "wallet field must be either \"currency\" or \"units\"");
  }
  if (auto st = FirstEmpty(row, {{14, "contract"}, {15, "locname"}}); !st) return st;
  // keyrev, keyexp, basedate, sts_version, maxpower, addactiveread
  return CellsFit(row, meterHeader, {6, 7, 8, 9, 10, 11});
}

}  // namespace importer
