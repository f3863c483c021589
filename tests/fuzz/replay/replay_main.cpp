// Runs one fuzz target over its corpus, committed and generated, as an ordinary test: every
// input that ever crashed a target stays in its corpus, so the fault it found stays mended.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

void replay(const std::filesystem::path& file) {
  SCOPED_TRACE(file.string());
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
}

TEST(FuzzCorpusReplay, EveryInputRunsThroughTheTarget) {
  vdiskd::testing::TempDir generated;
  ::setenv("VDISKD_FUZZ_SEED_DIR", generated.path().c_str(), 1);
  int argc = 1;
  char name[] = VDISKD_FUZZ_TARGET;
  char* args[] = {name, nullptr};
  char** argv = args;
  LLVMFuzzerInitialize(&argc, &argv);

  const auto committed = inputs_in(VDISKD_FUZZ_CORPUS);
  ASSERT_FALSE(committed.empty()) << "no corpus in " << VDISKD_FUZZ_CORPUS;
  for (const auto& file : committed) replay(file);
  for (const auto& file : inputs_in(generated.path())) replay(file);
}

}  // namespace
