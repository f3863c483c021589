#pragma once
// Seeds a target makes at start instead of keeping them in the repo (images are too large to
// commit): written into the folder named by VDISKD_FUZZ_SEED_DIR when it is set, so that the
// fuzz script and the corpus replay start from them as well.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vdiskd::testing {

inline void write_generated_seeds(const std::vector<std::string>& seeds) {
  const char* dir = std::getenv("VDISKD_FUZZ_SEED_DIR");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(std::filesystem::path(dir) / ("generated-" + std::to_string(i)), std::ios::binary);
    out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
  }
}

}  // namespace vdiskd::testing
