#pragma once
// The on-disk layout of a VHD file, as the published VHD format defines it: structure sizes,
// cookies, field offsets, and big-endian field readers (every VHD field is stored big-endian,
// whatever the host's byte order).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vdiskd::platform::portable::vhd {

inline constexpr std::uint64_t sector_size = 512;
inline constexpr std::size_t footer_size = 512;
inline constexpr std::size_t dynamic_header_size = 1024;
inline constexpr std::size_t parent_locator_count = 8;
inline constexpr std::size_t parent_locator_entry_size = 24;
inline constexpr std::uint32_t unused_block = 0xFFFFFFFF;
// The largest disk the format allows (its CHS geometry and 32-bit block numbers).
inline constexpr std::uint64_t max_virtual_size = std::uint64_t{2040} << 30;  // 2040 GiB

inline constexpr char footer_cookie[] = "conectix";
inline constexpr char dynamic_header_cookie[] = "cxsparse";
inline constexpr std::size_t cookie_size = 8;

namespace footer_field {
inline constexpr std::size_t cookie = 0, features = 8, version = 12, data_offset = 16, time_stamp = 24,
                             original_size = 40, current_size = 48, disk_type = 60, checksum = 64,
                             unique_id = 68;
}

namespace header_field {
inline constexpr std::size_t cookie = 0, data_offset = 8, table_offset = 16, version = 24,
                             max_table_entries = 28, block_size = 32, checksum = 36,
                             parent_unique_id = 40, parent_time_stamp = 56, parent_unicode_name = 64,
                             parent_locators = 576;
}

namespace locator_field {
inline constexpr std::size_t platform_code = 0, data_space = 4, data_length = 8, data_offset = 16;
}

inline constexpr std::uint32_t disk_type_fixed = 2;
inline constexpr std::uint32_t disk_type_dynamic = 3;
inline constexpr std::uint32_t disk_type_differencing = 4;

// The only major version either structure has ever had; the minor part is not checked.
inline constexpr std::uint32_t supported_major_version = 1;

// Parent locator platform codes: Windows paths stored as UTF-16 little-endian.
inline constexpr std::uint32_t platform_w2ru = 0x57327275;  // "W2ru": relative path
inline constexpr std::uint32_t platform_w2ku = 0x57326B75;  // "W2ku": absolute path

inline std::uint16_t be16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(b[at]) << 8 | static_cast<unsigned>(b[at + 1]));
}
inline std::uint32_t be32(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint32_t>(be16(b, at)) << 16 | static_cast<std::uint32_t>(be16(b, at + 2));
}
inline std::uint64_t be64(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint64_t>(be32(b, at)) << 32 | static_cast<std::uint64_t>(be32(b, at + 4));
}
inline bool cookie_is(std::span<const std::byte> b, const char* cookie) {
  return b.size() >= cookie_size && std::memcmp(b.data(), cookie, cookie_size) == 0;
}

// Ones' complement of the byte sum of the structure, its own 4-byte checksum field counted as zero.
inline std::uint32_t checksum(std::span<const std::byte> b, std::size_t checksum_at) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (i < checksum_at || i >= checksum_at + 4) sum += static_cast<std::uint8_t>(b[i]);
  return ~sum;
}

}  // namespace vdiskd::platform::portable::vhd
