/*
 * Gives the VHDX parsing code its shared constants and the helpers that pick fields out of raw
 * bytes. The integer readers build on each other, le64 from le32 and le32 from le16, so byte order
 * is settled in one place. GUIDs stay in stored byte order throughout: guid_at copies them as they
 * are and make_guid lays its constants out the same way, so the two compare directly. Field
 * offsets count from the start of their own structure, not of the file.
 */
#pragma once
// The on-disk layout of a VHDX file, as the public MS-VHDX format document defines it: fixed
// offsets, signatures, GUIDs (bytes as stored), field offsets, and little-endian field readers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/portable/image.h"

namespace vdiskd::platform::portable::vhdx {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;

// Little-endian fields, whatever the host's byte order; callers check the span's size first.
inline std::uint16_t le16(std::span<const std::byte> b, std::size_t at) {
  // Reads b[at] and b[at + 1] unchecked; le32 needs 4 bytes from `at`, and le64 needs 8.
  return static_cast<std::uint16_t>(static_cast<unsigned>(b[at]) | static_cast<unsigned>(b[at + 1]) << 8);
}
inline std::uint32_t le32(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
inline std::uint64_t le64(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}
// Needs 16 bytes from `at`, which the caller has to check.
inline Guid guid_at(std::span<const std::byte> b, std::size_t at) {
  Guid g{};
  std::memcpy(g.data(), b.data() + at, g.size());
  return g;
}
inline bool is_zero(const Guid& g) {
  for (auto v : g)
    if (v != 0) return false;
  return true;
}
// Checks the length itself, unlike the readers above: a span too short for the signature gives
// false.
inline bool signature_is(std::span<const std::byte> b, std::size_t at, const char* text, std::size_t n) {
  return b.size() >= at + n && std::memcmp(b.data() + at, text, n) == 0;
}

// A GUID in its textual form {Data1-Data2-Data3-Data4} as stored: Data1..3 little-endian.
constexpr Guid make_guid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::uint64_t d4) {
  Guid g{};
  // Low byte first: 0x2DC27766 is stored as 66 77 C2 2D.
  for (int i = 0; i < 4; ++i) g[i] = static_cast<std::uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<std::uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<std::uint8_t>(d3 >> (8 * i));
  // Data4 is a byte string, not a number, so it goes high byte first: 0x9D64115E9BFD4A08 starts
  // with 9D 64.
  for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<std::uint8_t>(d4 >> (8 * (7 - i)));
  return g;
}

// File layout: identifier, two headers, two region tables, all in the first MiB.
inline constexpr std::uint64_t header_offsets[2] = {64 * KiB, 128 * KiB};
inline constexpr std::uint64_t header_size = 4 * KiB;
inline constexpr std::uint64_t region_table_offsets[2] = {192 * KiB, 256 * KiB};
inline constexpr std::uint64_t region_table_size = 64 * KiB;
inline constexpr std::uint32_t max_region_entries = 2047;

namespace header_field {
// The two versions are 16-bit fields side by side, at 64 and 66; reading either one as 32 bits
// would mix them.
inline constexpr std::size_t checksum = 4, sequence_number = 8, file_write_guid = 16, data_write_guid = 32,
                             log_guid = 48, log_version = 64, version = 66, log_length = 68, log_offset = 72;
}

inline constexpr Guid bat_region_guid = make_guid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
inline constexpr Guid metadata_region_guid = make_guid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);

// Metadata region: a 64 KiB table, then the items.
inline constexpr std::uint64_t metadata_table_size = 64 * KiB;
inline constexpr std::uint32_t max_metadata_entries = 2047;
// Bit masks to test within the flags, not values to compare the whole field with.
inline constexpr std::uint32_t metadata_flag_is_user = 1u << 0;
inline constexpr std::uint32_t metadata_flag_is_required = 1u << 2;
inline constexpr Guid file_parameters_guid = make_guid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B);
inline constexpr Guid virtual_disk_size_guid = make_guid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8);
inline constexpr Guid page83_data_guid = make_guid(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746);
inline constexpr Guid logical_sector_size_guid = make_guid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F);
inline constexpr Guid physical_sector_size_guid = make_guid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556);
inline constexpr Guid parent_locator_guid = make_guid(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0C);
inline constexpr Guid vhdx_locator_type_guid = make_guid(0xB04AEFB7, 0xD19E, 0x4A81, 0xB78925B8E9445913);

inline constexpr std::uint32_t file_parameters_leave_block_allocated = 1u << 0;
inline constexpr std::uint32_t file_parameters_has_parent = 1u << 1;

// Block allocation table entries.
inline constexpr std::uint64_t bat_state_mask = 0x7;
// Clears the low 20 bits, leaving a byte offset that is a multiple of 1 MiB: entry 0x500006 has
// state 6 and offset 0x500000, which is 5 MiB. Bits 3 to 19 belong to neither mask.
inline constexpr std::uint64_t bat_offset_mask = ~((std::uint64_t{1} << 20) - 1);
// The three state bits can also hold 4 and 5, which have no name here, so code that casts an
// entry's state must handle them.
enum class PayloadState : std::uint8_t {
  not_present = 0,
  undefined = 1,
  zero = 2,
  unmapped = 3,
  fully_present = 6,
  partially_present = 7,
};
// Equal to fully_present in value, but it applies to bitmap entries, which are told apart by their
// index in the table and not by their contents.
inline constexpr std::uint8_t sector_bitmap_present = 6;
inline constexpr std::uint64_t sector_bitmap_block_size = 1 * MiB;
// One bit per sector: 1 MiB of bitmap holds 2^20 * 8 = 2^23 bits, whatever the sector size.
inline constexpr std::uint64_t sectors_per_bitmap_block = std::uint64_t{1} << 23;

inline constexpr std::uint64_t min_block_size = 1 * MiB;
inline constexpr std::uint64_t max_block_size = 256 * MiB;
inline constexpr std::uint64_t max_virtual_size = 64 * MiB * MiB;  // 64 TiB

// Log: 4 KiB sectors in a circular buffer.
inline constexpr std::uint64_t log_sector_size = 4 * KiB;
// The last field below starts at 56 and takes 8 bytes, which fills the 64-byte entry header
// exactly.
inline constexpr std::size_t log_entry_header_size = 64;
inline constexpr std::size_t log_descriptor_size = 32;
namespace log_field {
// Offsets from the start of a log entry; checksum and log_guid are at other places in the file
// header, so the two namespaces must not be mixed up.
inline constexpr std::size_t checksum = 4, entry_length = 8, tail = 12, sequence_number = 16,
                             descriptor_count = 24, log_guid = 32, flushed_file_offset = 48,
                             last_file_offset = 56;
}

}  // namespace vdiskd::platform::portable::vhdx
