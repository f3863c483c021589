#include "platform/portable/vhd_parent_locator.h"

#include <array>

#include "platform/portable/vhd_format.h"

namespace vdiskd::platform::portable::vhd {

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string utf8_from_utf16le(std::span<const std::byte> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned>(bytes[2 * i]) | static_cast<unsigned>(bytes[2 * i + 1]) << 8);
  };
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{unit(i + 1)} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::uint32_t> read_parent_paths(const File& file,
                                                                         const DynamicHeader& header) {
  std::vector<std::string> paths;
  for (std::uint32_t code : std::array{platform_w2ru, platform_w2ku}) {
    for (const ParentLocatorEntry& entry : header.locators) {
      if (entry.platform_code != code || entry.data_length == 0) continue;
      if (entry.data_length > max_locator_bytes || !file.contains(entry.data_offset, entry.data_length))
        return fail(Fault::locator_out_of_file);
      std::vector<std::byte> data(entry.data_length);
      if (auto r = file.read_exact(entry.data_offset, data); !r) return std::unexpected(r.error());
      std::string path = utf8_from_utf16le(data);
      if (!path.empty()) paths.push_back(std::move(path));
    }
  }
  return paths;
}

}  // namespace vdiskd::platform::portable::vhd
