// CSV reader with the rules and error texts clients know: comma separated,
// double-quoted fields (commas, line breaks and "" inside), a bare quote in an
// unquoted field is an error, every record as many fields as the first,
// leading blanks kept, empty lines skipped, LF or CRLF line ends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/shared_text.h"

namespace core {

using CsvRecord = std::vector<std::string>;

// Cell i of a record; a cell past the end of a short record is blank.
const std::string& CsvCell(const CsvRecord& record, size_t i);

// Errors (lines and columns count from 1, columns in bytes):
//   record on line %d: wrong number of fields
//   parse error on line %d, column %d: bare " in non-quoted field
//   parse error on line %d, column %d: extraneous or missing " in quoted-field
//   record on line %d; parse error on line %d, column %d: ...   (quoted field spanning lines)
Result<std::vector<CsvRecord>> ParseCsv(std::string_view text);

// The first kLoggedRecords records as a JSON array of arrays of strings,
// for log lines: a file may be of megabytes, a record of a million cells and
// a cell as long as the file. A record gives its first kLoggedCells cells,
// and then "... (N cells more)" when it has more; the texts are cut
// (JsonWriter::ForLog). The form stops adding cells and records once it
// holds kLoggedBytes (so about 10 KiB at most).
inline constexpr size_t kLoggedRecords = 20;
inline constexpr size_t kLoggedCells = 64;
inline constexpr size_t kLoggedBytes = 8 << 10;
std::string CsvRecordsJson(std::span<const CsvRecord> records);

// Streams records one at a time (for large files).
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}
  // Next record; false at the end. On a fault returns false and sets error().
  bool Next(CsvRecord& record);
  const std::string& error() const { return error_; }
  int line() const { return line_; }   // line of the last record's start
  size_t pos() const { return pos_; }  // bytes of the text read so far
  // Keeps only the first max cells of each record in the record given to
  // Next; the rest are still read and checked, and counted in cells().
  void KeepCells(size_t max) { keep_cells_ = max; }
  size_t cells() const { return cells_; }  // cells of the last record

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int cur_line_ = 0;  // lines read so far
  int line_ = 0;
  size_t fields_ = 0;
  size_t keep_cells_ = SIZE_MAX;
  size_t cells_ = 0;
  std::string skipped_;  // a cell past keep_cells_, read and dropped
  std::string error_;
};

// A CSV text kept whole with where each record begins, so that runs of
// records can be read again on demand: a large file is held once, as its
// bytes (a request's body as it came, in memory or mapped from disk),
// instead of as one string per cell.
class CsvFile {
 public:
  // Reads the whole text through once, with ParseCsv's rules and errors.
  // keep(index, record) is asked of each record in turn (the first has index
  // 0); once it answers false, that record is the file's last one and the rest
  // of the text is only checked for the CSV rules.
  template <class Keep>
  static Result<CsvFile> Index(SharedText text, Keep&& keep) {
    CsvFile f;
    f.text_ = std::move(text);
    CsvReader reader(f.text_.view());
    CsvRecord record;
    bool keeping = true;
    size_t start = 0;
    while (reader.Next(record)) {
      if (keeping) {
        f.starts_.push_back(start);
        keeping = keep(f.starts_.size() - 1, static_cast<const CsvRecord&>(record));
        if (!keeping) f.end_ = reader.pos();
      }
      start = reader.pos();
      record.clear();
    }
    if (!reader.error().empty()) return Fail(ErrorKind::kInvalid, reader.error());
    if (keeping) f.end_ = f.text_.size();
    return f;
  }

  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // Records [from, from + n) (fewer at the end).
  std::vector<CsvRecord> Read(size_t from, size_t n) const;
  // The text of the first n records (all of them when fewer).
  std::string_view Head(size_t n) const;

 private:
  SharedText text_;
  std::vector<size_t> starts_;
  size_t end_ = 0;  // where the last record kept ends
};

// CsvRecordsJson of a file's first records, read from its text without
// holding the cells that are not written.
std::string CsvRecordsJson(const CsvFile& file);

// Writes records as CSV: fields separated by commas, each record ended by a
// line feed. A field is quoted (inner quotes doubled) when it holds a comma,
// a quote, a CR or an LF, begins with a white-space character, or is exactly
// "\."; an empty field is written as nothing.
void AppendCsv(std::string& out, const std::vector<CsvRecord>& records);

// True when a field is written quoted (see AppendCsv).
bool CsvFieldNeedsQuotes(std::string_view field);

}  // namespace core
