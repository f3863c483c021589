// The binary runs on every x86-64 processor: the only code that uses instructions beyond the
// baseline (SSE2) is the CRC-32C function built for SSE4.2, which runs only where the CPU has it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace vdiskd::testing {
namespace {

#if defined(__x86_64__)

// Mnemonics (as objdump spells them, size suffixes aside) of SSE3, SSSE3, SSE4.1, SSE4.2,
// POPCNT and PCLMUL; every AVX mnemonic starts with "v".
bool beyond_baseline(std::string_view m) {
  static constexpr std::array<std::string_view, 9> prefixes = {"crc32",    "popcnt",   "pmovzx",  "pmovsx", "pclmul",
                                                                "pcmpestr", "pcmpistr", "pblend",  "blendv"};
  static const std::set<std::string_view> names = {
      "addsubpd", "addsubps", "haddpd",   "haddps",   "hsubpd",   "hsubps",  "lddqu",    "movddup",  "movshdup",
      "movsldup", "pabsb",    "pabsw",    "pabsd",    "palignr",  "phaddw",  "phaddd",   "phaddsw",  "phsubw",
      "phsubd",   "phsubsw",  "pmaddubsw", "pmulhrsw", "pshufb",  "psignb",  "psignw",   "psignd",   "blendpd",
      "blendps",  "dppd",     "dpps",     "extractps", "insertps", "movntdqa", "mpsadbw", "packusdw", "pcmpeqq",
      "pextrb",   "pextrd",   "pextrq",   "phminposuw", "pinsrb",  "pinsrd",   "pinsrq",  "pmaxsb",   "pmaxsd",
      "pmaxud",   "pmaxuw",   "pminsb",   "pminsd",   "pminud",   "pminuw",  "pmuldq",   "pmulld",   "ptest",
      "roundpd",  "roundps",  "roundsd",  "roundss",  "pcmpgtq"};
  if (m.empty()) return false;
  if (m.front() == 'v') return true;
  for (std::string_view p : prefixes)
    if (m.starts_with(p)) return true;
  return names.contains(m);
}

TEST(Binary, OnlyTheSse42CrcUsesInstructionsBeyondTheBaseline) {
  const std::string command = "objdump -d --no-show-raw-insn '" + std::string(VDISKD_BINARY) + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string function;
  std::map<std::string, std::set<std::string>> found;  // function -> mnemonics
  std::size_t instructions = 0;
  std::array<char, 8192> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string_view text(line.data());
    if (text.ends_with(">:\n")) {  // "0000000000401000 <symbol>:"
      const auto open = text.find('<');
      function = std::string(text.substr(open + 1, text.size() - open - 4));
      continue;
    }
    const auto tab = text.find('\t');  // "  401000:\tmnemonic operands"
    if (tab == std::string_view::npos || text.find(':') > tab) continue;
    std::string_view mnemonic = text.substr(tab + 1);
    mnemonic = mnemonic.substr(0, mnemonic.find_first_of(" \t\n"));
    ++instructions;
    if (beyond_baseline(mnemonic) && function.find("crc32c_sse42") == std::string::npos)
      found[function].insert(std::string(mnemonic));
  }
  ASSERT_EQ(::pclose(pipe), 0) << "objdump (binutils) is needed for this test";
  EXPECT_GT(instructions, 1000u);
  std::string report;
  for (const auto& [name, mnemonics] : found) {
    report += "\n  " + name + ":";
    for (const std::string& m : mnemonics) report += " " + m;
  }
  EXPECT_TRUE(found.empty()) << found.size() << " functions use instructions past SSE2:" << report.substr(0, 4000);
}

#endif

}  // namespace
}  // namespace vdiskd::testing
