/*
 * Decodes the 512-byte footer into a Footer and decides which of its two possible places to
 * believe. read_footer runs parse_footer on the tail of the file first, and on the head only if
 * the tail fails. Neither keeps state or reads the file: the bytes come in through the probe.
 */
#include "platform/portable/vhd/vhd_footer.h"

#include <array>
#include <cstring>

#include "platform/portable/vhd/vhd_format.h"

namespace vdiskd::platform::portable::vhd {

std::expected<Footer, Fault> parse_footer(std::span<const std::byte> bytes) {
  if (bytes.size() < footer_size || !cookie_is(bytes, footer_cookie)) return std::unexpected(Fault::footer_missing);
  bytes = bytes.first(footer_size);
  // Tested before any field is used, so that damaged bytes are reported as damage and not as a
  // wrong version or disk type.
  if (be32(bytes, footer_field::checksum) != checksum(bytes, footer_field::checksum))
    return std::unexpected(Fault::footer_checksum);
  if (be32(bytes, footer_field::version) >> 16 != supported_major_version)
    return std::unexpected(Fault::footer_version);
  Footer footer;
  footer.disk_type = be32(bytes, footer_field::disk_type);
  if (footer.disk_type != disk_type_fixed && footer.disk_type != disk_type_dynamic &&
      footer.disk_type != disk_type_differencing)
    return std::unexpected(Fault::disk_type_unknown);
  footer.data_offset = be64(bytes, footer_field::data_offset);
  footer.current_size = be64(bytes, footer_field::current_size);
  if (footer.current_size > max_virtual_size) return std::unexpected(Fault::size_above_limit);
  std::memcpy(footer.unique_id.data(), bytes.data() + footer_field::unique_id, footer.unique_id.size());
  return footer;
}

std::expected<Footer, Error> read_footer(const Probe& probe) {
  if (probe.tail.size() < footer_size || probe.head.size() < footer_size) return fail(Fault::footer_missing);
  auto trailing = parse_footer(probe.tail);
  if (trailing) return *trailing;

  // A fixed disk has no copy, so only a sparse disk's copy may stand in for a damaged footer.
  auto copy = parse_footer(probe.head);
  if (copy && copy->disk_type != disk_type_fixed) {
    copy->trailing = false;
    return *copy;
  }
  // Report the damage of the footer that is there, the trailing one first.
  if (trailing.error() != Fault::footer_missing) return fail(trailing.error());
  // The !copy test is needed because a sound copy of type fixed also gets here and holds no error.
  // With no cookie at the tail and a bad checksum at the head, the result is footer_checksum.
  if (!copy && copy.error() != Fault::footer_missing) return fail(copy.error());
  return fail(Fault::footer_missing);
}

}  // namespace vdiskd::platform::portable::vhd
