// The command line: which command an argument list means, the values it takes, and the
// fingerprint form --fingerprint pins.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/options.h"

namespace vdiskd::backup {
namespace {

TEST(Fingerprint, TakesTheSha256FormWithOrWithoutColons) {
  std::string hex_pairs, plain;
  for (int i = 0; i < 32; ++i) {
    const char pair[] = {"0123456789ABCDEF"[i >> 4], "0123456789ABCDEF"[i & 15], '\0'};
    if (i > 0) hex_pairs += ':';
    hex_pairs += pair;
    plain += pair;
  }
  const auto digest = parse_fingerprint("SHA256:" + hex_pairs);
  ASSERT_TRUE(digest);
  for (int i = 0; i < 32; ++i) EXPECT_EQ((*digest)[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(fingerprint_text(*digest), "SHA256:" + hex_pairs);
  EXPECT_EQ(parse_fingerprint("sha256:" + plain), digest);
  for (const std::string& wrong : {hex_pairs, "SHA256:" + hex_pairs.substr(3), "SHA256:" + hex_pairs + ":00",
                                   "SHA1:" + hex_pairs, "SHA256:" + hex_pairs.substr(0, hex_pairs.size() - 1) + "G"})
    EXPECT_FALSE(parse_fingerprint(wrong)) << wrong;
}

TEST(CommandLine, EachCommandTakesItsOwnArgumentsAndOptions) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error;  // a part of the message when refused
  } cases[] = {
      {{"init", "r"}, true, ""},
      {{"init", "r", "--chunk-size", "4M"}, true, ""},
      {{"init", "r", "--chunk-size", "3M"}, false, "power of two"},
      {{"backup", "http://h:1", "d1", "d2", "r"}, true, ""},
      {{"backup", "ftp://h", "d", "r"}, false, "URL must start with"},
      {{"backup", "--fingerprint", "SHA256:00", "https://h:1", "d", "r"}, false, "--fingerprint takes"},
      {{"points", "--json", "r"}, true, ""},
      {{"restore", "r", "p", "o", "--format", "vhdx", "--force"}, true, ""},
      {{"restore", "r", "p", "o", "--format", "qcow2"}, false, "--format takes raw, vhd or vhdx"},
      {{"restore", "r", "p"}, false, "restore expects REPO, POINT and OUT"},
      {{"check", "--read-data", "r"}, true, ""},
      {{"check", "--prune", "r"}, false, "--prune does not belong to check"},
      {{"forget", "r"}, false, "forget needs --keep-last"},
      {{"forget", "--keep-last", "3", "--keep-weekly=2", "--prune", "r"}, true, ""},
      {{"verify", "r"}, false, "unknown command \"verify\""},
      {{"points", "--bogus", "r"}, false, "unknown argument \"--bogus\""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_options(c.args, "key");
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(parsed.has_value(), c.ok) << shown << (parsed ? "" : parsed.error().text);
    if (!c.ok && !parsed) {
      EXPECT_NE(parsed.error().text.find(c.error), std::string::npos) << shown << parsed.error().text;
    }
  }
  const auto backup = parse_options({"backup", "--connections", "2", "http://h:1/", "d1", "d2", "r"}, "\"k\"");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->url, "http://h:1");
  EXPECT_EQ(backup->disks, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(backup->repo, "r");
  EXPECT_EQ(backup->key, "k");
  EXPECT_EQ(backup->connections, 2u);
}

}  // namespace
}  // namespace vdiskd::backup
