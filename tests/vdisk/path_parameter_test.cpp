/*
 * Pins how percent-escapes in a path parameter become bytes and which results are refused.
 */
#include "vdisk/path_parameter.h"

#include <gtest/gtest.h>

namespace vdiskd::vdisk {
namespace {

TEST(PathParameter, DecodesOnceAndKeepsWhatIsNotAnEscape) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> decoded;
  };
  // Output is not scanned again, so "%252F" stops at "%2F". In "%%41" the first % lacks two hex
  // digits and stays, then %41 becomes A.
  const Case cases[] = {
      {"C:%5CVMs%5Cdisk.vhdx", "C:\\VMs\\disk.vhdx"},
      {"C%3a%5cVMs%5Cdisk.vhdx", "C:\\VMs\\disk.vhdx"},
      {"a+b.vhdx", "a+b.vhdx"},
      {"%zz", "%zz"},
      {"50%", "50%"},
      {"5%4", "5%4"},
      {"%252F", "%2F"},
      {"%%41", "%A"},
      {"a%2", "a%2"},
      {"%2Ftmp%2Fdisk.vhdx", "/tmp/disk.vhdx"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", std::nullopt},
      {"%C3", std::nullopt},
      {"%ED%A0%80", std::nullopt},  // a surrogate encoded as UTF-8
      {"%00x", std::string("\0x", 2)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_path_parameter(c.raw), c.decoded) << c.raw;
}

}  // namespace
}  // namespace vdiskd::vdisk
