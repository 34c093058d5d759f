/*
 * Parses CSV text into records, keeps an indexed text whose records can be read again, writes
 * records as CSV and renders the first ones as JSON for logs. The parsing rules sit in
 * CsvReader::Next, which the other readers call in a loop until it returns false; that means the
 * end or a fault, and error() tells which. Between calls the reader carries its position, line
 * count, expected field count and error. CsvFile stores the byte offset of each kept record, from
 * which Read and Head cut slices of the one text.
 */
#include "core/csv.h"

#include <algorithm>

#include "core/json_writer.h"

namespace core {

const std::string& CsvCell(const CsvRecord& record, size_t i) {
  // Static, so that the reference returned for a missing cell stays valid after the call.
  static const std::string kBlank;
  return i < record.size() ? record[i] : kBlank;
}

namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

// One physical line: its text without the line end, and whether a line end
// (LF, or CR LF counted as one LF) followed. A CR right before the end of
// the input is dropped.
struct Line {
  std::string_view body;
  bool nl = false;
  // Zero for the Line{} given at the end of the input; Next tests this before it moves pos_line
  // on.
  size_t size() const { return body.size() + (nl ? 1 : 0); }
};

std::string ParseErrorText(int start_line, int line, int column, std::string_view what) {
  std::string out;
  if (start_line != line) {
    out = "record on line " + std::to_string(start_line) + "; ";
  }
  out +=
      "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  out += what;
  return out;
}

}  // namespace

bool CsvReader::Next(CsvRecord& record) {
  // The first fault is final: later calls stop here and leave error() as it was.
  if (!error_.empty()) return false;

  // Reads the next physical line; false at the end of the input.
  auto read_line = [this](Line& out) -> bool {
    if (pos_ >= text_.size()) {
      // The quoted-field loop ignores the return value and relies on this empty line without a
      // line end to notice that the input is over.
      out = Line{};
      return false;
    }
    size_t nl = text_.find('\n', pos_);
    ++cur_line_;
    if (nl == std::string_view::npos) {
      std::string_view body = text_.substr(pos_);
      pos_ = text_.size();
      if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
      out = Line{body, false};
      return true;
    }
    std::string_view body = text_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    out = Line{body, true};
    return true;
  };

  // Skip empty lines.
  Line line;
  do {
    // Skipped lines still raise cur_line_, so reported line numbers match the text.
    if (!read_line(line)) return false;
  } while (line.body.empty());

  const int rec_line = cur_line_;
  // The line on which an unclosed quote is reported. It advances, and col restarts, only when a
  // further line has content, so the fault is placed at the end of the last such line.
  int pos_line = cur_line_;
  int col = 1;
  size_t n = 0;  // fields filled in record
  // Hands out the next cell to fill, reusing the strings of the caller's record. Past keep_cells_
  // it gives a scratch string but still raises n, so the field count check sees the whole record.
  // The reference holds only until the next call, which may grow the record.
  auto field = [&]() -> std::string& {
    if (n >= keep_cells_) {
      ++n;
      skipped_.clear();
      return skipped_;
    }
    if (n < record.size()) {
      record[n].clear();
    } else {
      record.emplace_back();
    }
    return record[n++];
  };

  std::string_view rest = line.body;
  bool nl = line.nl;
  for (;;) {
    // An empty rest is a field too: after a trailing comma it yields the last, empty cell, so a
    // lone comma gives two cells.
    if (rest.empty() || rest[0] != '"') {
      // Unquoted field: up to the next comma or the end of the line.
      size_t comma = rest.find(',');
      std::string_view text = comma == std::string_view::npos ? rest : rest.substr(0, comma);
      size_t quote = text.find('"');
      if (quote != std::string_view::npos) {
        // col is where the field starts: in c,d"e the second field starts at 3 and its quote has
        // offset 1, so column 4 is reported.
        error_ = ParseErrorText(rec_line, cur_line_, col + static_cast<int>(quote), kBareQuote);
        return false;
      }
      field().assign(text);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      col += static_cast<int>(comma + 1);
      continue;
    }

    // Quoted field: may run over several lines.
    std::string& out = field();
    rest.remove_prefix(1);
    col += 1;
    bool next_field = false;
    for (;;) {
      size_t quote = rest.find('"');
      if (quote != std::string_view::npos) {
        out.append(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        col += static_cast<int>(quote + 1);
        if (!rest.empty() && rest[0] == '"') {
          out += '"';
          rest.remove_prefix(1);
          col += 1;
        } else if (!rest.empty() && rest[0] == ',') {
          rest.remove_prefix(1);
          col += 1;
          next_field = true;
          break;
        } else if (rest.empty()) {
          break;  // end of the record
        } else {
          // col already stands past the quote, so col - 1 is the quote's own column: 3 for "a"b,c.
          error_ = ParseErrorText(rec_line, cur_line_, col - 1, kQuote);
          return false;
        }
      } else if (!rest.empty() || nl) {
        // The field goes on past the end of this line.
        out.append(rest);
        // The line end was cut from the body, so it is put back here, as a single LF even where
        // the text has CR LF.
        if (nl) out += '\n';
        col += static_cast<int>(rest.size() + (nl ? 1 : 0));
        Line next;
        read_line(next);
        if (next.size() > 0) {
          ++pos_line;
          col = 1;
        }
        rest = next.body;
        nl = next.nl;
      } else {
        // The input ended inside the quotes. For a,"bc plus a line feed, col was 4 after the quote
        // and grew by 3, which gives column 7.
        error_ = ParseErrorText(rec_line, pos_line, col, kQuote);
        return false;
      }
    }
    if (!next_field) break;
  }
  // Drops cells left over from a longer record read before; cells_ keeps the full count, dropped
  // cells included.
  record.resize(std::min(n, keep_cells_));
  cells_ = n;
  line_ = rec_line;

  // Zero can only mean that no record came before, since a parsed record has at least one field.
  if (fields_ == 0) {
    fields_ = n;
  } else if (n != fields_) {
    error_ = "record on line " + std::to_string(rec_line) + ": wrong number of fields";
    return false;
  }
  return true;
}

Result<std::vector<CsvRecord>> ParseCsv(std::string_view text) {
  CsvReader reader(text);
  std::vector<CsvRecord> records;
  CsvRecord record;
  while (reader.Next(record)) {
    records.push_back(std::move(record));
    // A moved-from vector is in an unspecified state; clearing makes it empty for the next record.
    record.clear();
  }
  if (!reader.error().empty()) return Fail(ErrorKind::kInvalid, reader.error());
  return records;
}

std::vector<CsvRecord> CsvFile::Read(size_t from, size_t n) const {
  std::vector<CsvRecord> out;
  if (from >= starts_.size()) return out;
  // The check above keeps this subtraction from wrapping, and the clamp keeps from + n within
  // size(). Of 5 records, Read(3, 10) takes 2.
  n = std::min(n, starts_.size() - from);
  out.reserve(n);
  const size_t begin = starts_[from];
  const size_t end = from + n < starts_.size() ? starts_[from + n] : end_;
  // A fresh reader learns the field count from the slice's first record. Index has already checked
  // the text, so error() is not consulted. Blank lines at the start of the slice are skipped as
  // usual.
  CsvReader reader(text_.view().substr(begin, end - begin));
  CsvRecord record;
  while (out.size() < n && reader.Next(record)) {
    out.push_back(std::move(record));
    record.clear();
  }
  return out;
}

std::string_view CsvFile::Head(size_t n) const {
  const size_t end = n < starts_.size() ? starts_[n] : end_;
  return text_.view().substr(0, end);
}

namespace {

// The first character of a field is white space (Unicode White_Space, as
// the readers of this CSV judge it).
bool StartsWithSpace(std::string_view f) {
  // Unsigned, because a plain char may be negative and would then never equal a constant such as
  // 0xC2.
  const auto b = [&f](size_t i) { return static_cast<unsigned char>(f[i]); };
  if (f.empty()) return false;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (f.size() >= 2 && c == 0xC2) return b(1) == 0x85 || b(1) == 0xA0;
  if (f.size() >= 3 && c == 0xE1) return b(1) == 0x9A && b(2) == 0x80;  // U+1680
  if (f.size() >= 3 && c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    return d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF;  // U+2000..200A, 2028, 2029, 202F
  }
  if (f.size() >= 3 && c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F;  // U+205F
  if (f.size() >= 3 && c == 0xE3 && b(1) == 0x80) return b(2) == 0x80;  // U+3000
  return false;
}

}  // namespace

bool CsvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return StartsWithSpace(field);
}

void AppendCsv(std::string& out, const std::vector<CsvRecord>& records) {
  for (const auto& record : records) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (i > 0) out += ',';
      const std::string& f = record[i];
      if (!CsvFieldNeedsQuotes(f)) {
        out += f;
        continue;
      }
      out += '"';
      for (char c : f) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
}

namespace {

// One record of the log form: the first kLoggedCells of its cells (fewer
// once the form holds kLoggedBytes), then how many of them (cells in all)
// were left out.
void WriteLoggedRecord(JsonWriter& w, std::span<const std::string> record, size_t cells) {
  w.BeginArray();
  size_t written = 0;
  for (const auto& c : record.first(std::min(record.size(), kLoggedCells))) {
    // Tested before a cell is added, so the form can pass kLoggedBytes by the last cell written.
    if (w.str().size() >= kLoggedBytes) break;
    w.String(c);
    ++written;
  }
  // Covers cells left out by either limit: of 67 cells with 64 written, it reports 3.
  if (cells > written) w.String("... (" + std::to_string(cells - written) + " cells more)");
  w.EndArray();
}

}  // namespace

std::string CsvRecordsJson(std::span<const CsvRecord> records) {
  JsonWriter w = JsonWriter::ForLog();
  w.BeginArray();
  for (const auto& r : records.first(std::min(records.size(), kLoggedRecords))) {
    if (w.str().size() >= kLoggedBytes) break;
    WriteLoggedRecord(w, r, r.size());
  }
  w.EndArray();
  return w.Take();
}

std::string CsvRecordsJson(const CsvFile& file) {
  JsonWriter w = JsonWriter::ForLog();
  w.BeginArray();
  CsvReader reader(file.Head(kLoggedRecords));
  // Has to come before the first Next; cells() still gives the full count for the note on cells
  // left out.
  reader.KeepCells(kLoggedCells);
  CsvRecord record;
  // The size is tested first, so no further record is parsed once the form is full.
  while (w.str().size() < kLoggedBytes && reader.Next(record)) {
    WriteLoggedRecord(w, record, reader.cells());
  }
  w.EndArray();
  return w.Take();
}

}  // namespace core
