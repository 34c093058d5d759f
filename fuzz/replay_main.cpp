// Runs a fuzz target without libFuzzer: feeds it every file of the folders
// (or the files) named, one call each, so the test suite replays the seeds
// and the kept crash inputs of every target under the sanitizers. The first
// folder must hold at least one input; later ones may be missing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool Feed(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "input %s (%zu bytes)\n", file.c_str(), bytes.size());
  // A copy of exactly the input's size, so that a read past its end is seen.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEED_DIR [DIR_OR_FILE...]\n", argv[0]);
    return 2;
  }
  size_t fed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path where(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_regular_file(where, ec)) {
      if (!Feed(where)) return 1;
      ++fed;
      continue;
    }
    if (!std::filesystem::is_directory(where, ec)) {
      if (i == 1) {
        std::fprintf(stderr, "no seed folder %s\n", where.c_str());
        return 1;
      }
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(where, ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    if (i == 1 && files.empty()) {
      std::fprintf(stderr, "no seed in %s\n", where.c_str());
      return 1;
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (!Feed(f)) return 1;
      ++fed;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", fed);
  return 0;
}
