#pragma once
// CRC-32C (Castagnoli), the checksum of VHDX headers, region tables and log entries.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vdiskd::platform::portable {

// Continues a CRC-32C over `data`: pass the previous result as `crc` (0 to start).
// Uses the SSE4.2 instruction when the CPU has it, a table otherwise.
std::uint32_t crc32c(std::span<const std::byte> data, std::uint32_t crc = 0);

// The same as crc32c, faster for data that ends in a long run of zeros (a table with room for
// many entries and a few in use, a header with its reserved bytes): the run is found with plain
// loads and passed over with a few table lookups instead of being checksummed.
std::uint32_t crc32c_zero_padded(std::span<const std::byte> data, std::uint32_t crc = 0);

// The table version, always available; kept apart so tests compare both paths.
std::uint32_t crc32c_table(std::span<const std::byte> data, std::uint32_t crc = 0);

}  // namespace vdiskd::platform::portable
