// The kept form of a meter-read file, as a restart reads it back from the
// database, on any bytes (a part, or two parts cut at "\n--\n"): it is
// refused as malformed or read to readings whose own kept form reads back
// to the same readings; reading from any position of the file gives the rest of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "database/readimports.h"
#include "meter/read/read_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  database::MeterReads reads;
  if (database::DecodeReads(bytes, reads)) {
    const std::string kept = database::EncodeReads(reads.data(), reads.size());
    database::MeterReads again;
    if (!database::DecodeReads(kept, again)) std::abort();
    if (database::EncodeReads(again.data(), again.size()) != kept) std::abort();
  }

  std::vector<std::string> parts;
  const size_t cut = bytes.find("\n--\n");
  parts.emplace_back(bytes.substr(0, cut));
  if (cut != std::string_view::npos) parts.emplace_back(bytes.substr(cut + 4));
  auto file = meter::read::ReadFile::FromParts(parts);
  if (!file) return 0;
  const size_t total = file->size();
  for (size_t from : {size_t{0}, total / 2, total}) {
    size_t seen = 0;
    auto st = file->Each(from, [&](size_t first, database::MeterReads& part) {
      if (first < from || first + part.size() > total) std::abort();
      seen += part.size();
      return true;
    });
    if (!st) std::abort();  // the parts were read once already
    if (seen != total - from) std::abort();
  }
  (void)file->Meters();
  return 0;
}
