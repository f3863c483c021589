/*
 * Recognises VHD files and turns one into a VhdImage, checking each structure before the next is
 * read through it. probe_vhd looks only for a cookie; open_vhd then reads the footer, the dynamic
 * header the footer points at, and for a differencing disk the locator paths and the parent. The
 * parse functions work on bytes alone and return a Fault, while the read functions fetch the bytes
 * and return an Error. The size and table checks made here are what VhdImage relies on when it
 * indexes blocks.
 */
#include "platform/portable/vhd/vhd_open.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/portable/image.h"
#include "platform/portable/vhd/vhd_format.h"
#include "platform/portable/vhd/vhd_image.h"
#include "platform/wide_text.h"

namespace vdiskd::platform::portable::vhd {

std::expected<Footer, Fault> parse_footer(std::span<const std::byte> bytes) {
  // A missing cookie has its own fault, which read_footer uses to tell an absent footer from a
  // damaged one.
  if (bytes.size() < footer_size || !cookie_is(bytes, footer_cookie)) return std::unexpected(Fault::footer_missing);
  bytes = bytes.first(footer_size);
  if (be32(bytes, footer_field::checksum) != checksum(bytes, footer_field::checksum))
    return std::unexpected(Fault::footer_checksum);
  // The upper 16 bits are the major version: 0x00010000 and 0x00010005 both give 1 and pass.
  if (be32(bytes, footer_field::version) >> 16 != supported_major_version)
    return std::unexpected(Fault::footer_version);
  Footer footer;
  footer.disk_type = be32(bytes, footer_field::disk_type);
  if (footer.disk_type != disk_type_fixed && footer.disk_type != disk_type_dynamic &&
      footer.disk_type != disk_type_differencing)
    return std::unexpected(Fault::disk_type_unknown);
  footer.data_offset = be64(bytes, footer_field::data_offset);
  footer.current_size = be64(bytes, footer_field::current_size);
  // This limit also keeps block numbers within 32 bits, which VhdImage::piece_at needs for its
  // cast.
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
  // A sound copy of type fixed is refused: for a fixed disk, offset 0 holds guest data, which may
  // itself look like a footer.
  if (copy && copy->disk_type != disk_type_fixed) {
    copy->trailing = false;
    return *copy;
  }
  // Report the damage of the footer that is there, the trailing one first.
  if (trailing.error() != Fault::footer_missing) return fail(trailing.error());
  if (!copy && copy.error() != Fault::footer_missing) return fail(copy.error());
  // Reached when neither place has the cookie, or when the tail has none and the head holds a
  // fixed footer.
  return fail(Fault::footer_missing);
}

namespace {

// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 6144 &
// 6143 is 4096. Zero is ruled out first.
bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::expected<DynamicHeader, Fault> parse_dynamic_header(std::span<const std::byte> bytes,
                                                         std::uint64_t file_size,
                                                         std::uint64_t virtual_size) {
  if (bytes.size() < dynamic_header_size) return std::unexpected(Fault::header_out_of_file);
  bytes = bytes.first(dynamic_header_size);
  if (!cookie_is(bytes, dynamic_header_cookie)) return std::unexpected(Fault::header_cookie);
  if (be32(bytes, header_field::checksum) != checksum(bytes, header_field::checksum))
    return std::unexpected(Fault::header_checksum);
  if (be32(bytes, header_field::version) >> 16 != supported_major_version)
    return std::unexpected(Fault::header_version);

  DynamicHeader header;
  header.block_size = be32(bytes, header_field::block_size);
  // The format asks for a power-of-two number of whole sectors per block.
  if (header.block_size < sector_size || header.block_size % sector_size != 0 ||
      !is_power_of_two(header.block_size))
    return std::unexpected(Fault::block_size);
  const std::uint64_t sectors_per_block = header.block_size / sector_size;
  const std::uint64_t bitmap_bytes = (sectors_per_block + 7) / 8;
  // One bit per sector, rounded up to whole sectors. A 2 MiB block has 4096 sectors and a 512-byte
  // bitmap; a 512-byte block needs one byte, which is padded to 512.
  header.bitmap_size = static_cast<std::uint32_t>((bitmap_bytes + sector_size - 1) / sector_size * sector_size);

  header.table_offset = be64(bytes, header_field::table_offset);
  header.max_table_entries = be32(bytes, header_field::max_table_entries);
  const std::uint64_t table_bytes = std::uint64_t{header.max_table_entries} * 4;
  // The offset is compared first so that the subtraction cannot wrap; adding the two sizes could
  // overflow with a large 64-bit offset.
  if (header.table_offset > file_size || table_bytes > file_size - header.table_offset)
    return std::unexpected(Fault::table_out_of_file);
  // Rounds up for a partly used last block: 5 MiB in 2 MiB blocks makes 3. With the check below,
  // each offset inside the disk has a table entry.
  const std::uint64_t blocks = virtual_size / header.block_size + (virtual_size % header.block_size != 0);
  if (blocks > header.max_table_entries) return std::unexpected(Fault::table_too_small);

  std::memcpy(header.parent_unique_id.data(), bytes.data() + header_field::parent_unique_id,
              header.parent_unique_id.size());
  // The count must match the size of header.locators, which is 8. Entries are only copied here;
  // read_parent_paths checks their places when it uses them.
  for (std::size_t i = 0; i < parent_locator_count; ++i) {
    auto entry = bytes.subspan(header_field::parent_locators + i * parent_locator_entry_size,
                               parent_locator_entry_size);
    header.locators[i].platform_code = be32(entry, locator_field::platform_code);
    header.locators[i].data_length = be32(entry, locator_field::data_length);
    header.locators[i].data_offset = be64(entry, locator_field::data_offset);
  }
  return header;
}

std::expected<DynamicHeader, Error> read_dynamic_header(const File& file, const Footer& footer,
                                                        std::span<const std::byte> head) {
  std::array<std::byte, dynamic_header_size> bytes{};
  // Checked before either source is chosen, so a header outside the file gives header_out_of_file
  // and not a read error.
  if (!file.contains(footer.data_offset, bytes.size())) return fail(Fault::header_out_of_file);
  std::span<const std::byte> image = bytes;
  // Uses the probe's bytes if they hold the whole header, which saves a read: offset 512 needs a
  // head of at least 1536 bytes. image only borrows from head or bytes, and parsing copies the
  // fields out.
  if (footer.data_offset <= head.size() && bytes.size() <= head.size() - footer.data_offset)
    image = head.subspan(static_cast<std::size_t>(footer.data_offset), bytes.size());
  else if (auto r = file.read_exact(footer.data_offset, bytes); !r)
    return std::unexpected(r.error());
  auto header = parse_dynamic_header(image, file.size(), footer.current_size);
  if (!header) return fail(header.error());
  return *header;
}

std::expected<std::vector<std::string>, Error> read_parent_paths(const File& file,
                                                                 const DynamicHeader& header) {
  std::vector<std::string> paths;
  // The outer loop goes by code and not by locator slot, so relative paths come first wherever
  // they are stored.
  for (std::uint32_t code : std::array{platform_w2ru, platform_w2ku}) {
    for (const ParentLocatorEntry& entry : header.locators) {
      if (entry.platform_code != code || entry.data_length == 0) continue;
      // The length is limited before the buffer is allocated, as the field could ask for almost 4
      // GiB. One bad locator of these two kinds fails the whole call; other platform codes are
      // skipped unchecked.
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

// Opening a VHD: the footer, for sparse disks the dynamic header, and for a differencing disk
// its parent, found through the locators and checked against the parent unique id.
namespace vdiskd::platform::portable {

namespace {

// A VHD ends with its footer; a dynamic VHD also starts with a copy of it.
bool probe_vhd(const Probe& probe) {
  // Either cookie is enough, so a VHD with a lost trailing footer is still recognised. Checksums
  // are left to read_footer, which can name the damage.
  return probe.tail.size() == 512 &&
         (vhd::cookie_is(probe.tail, vhd::footer_cookie) || vhd::cookie_is(probe.head.first(512), vhd::footer_cookie));
}

std::expected<std::unique_ptr<Image>, Error> open_vhd(File file, const std::filesystem::path& path,
                                                      ChainContext& chain, const Probe& probe) {
  using namespace vhd;
  // Borrows nothing from the probe: the Footer holds copies. The file is moved into the image only
  // at the returns, after the last read through it.
  auto footer = read_footer(probe);
  if (!footer) return std::unexpected(footer.error());

  if (footer->disk_type == disk_type_fixed) {
    // The guest's bytes run from offset 0 up to the footer.
    if (footer->current_size > file.size() - footer_size) return fail(Fault::fixed_file_too_small);
    return std::make_unique<VhdImage>(std::move(file), *footer, std::nullopt, nullptr, std::nullopt);
  }

  auto header = read_dynamic_header(file, *footer, probe.head);
  if (!header) return std::unexpected(header.error());
  if (footer->disk_type == disk_type_dynamic)
    return std::make_unique<VhdImage>(std::move(file), *footer, std::move(*header), nullptr, std::nullopt);

  // Done for info_only too, so the stored paths can be shown without the parent; a damaged locator
  // therefore fails that kind of opening as well.
  auto paths = read_parent_paths(file, *header);
  if (!paths) return std::unexpected(paths.error());
  ParentLocation location;
  location.locator_paths = std::move(*paths);
  std::unique_ptr<Image> parent;
  // With info_only the parent stays null and location.resolved stays false; VhdImage then fails
  // with parent_not_opened where it needs the parent's sectors.
  if (!chain.options.info_only) {
    const Guid expected_id = header->parent_unique_id;
    // A candidate must carry the id stored in the child's header, since a file at the right path
    // may be another disk. For a VHD parent, linkage_id is the unique id in its footer.
    auto opened = open_parent(
        path, location.locator_paths, [&](const Image& p) { return p.linkage_id() == expected_id; }, chain,
        location.resolved_path);
    if (!opened) return std::unexpected(opened.error());
    parent = std::move(*opened);
    location.resolved = true;
  }
  return std::make_unique<VhdImage>(std::move(file), *footer, std::move(*header), std::move(parent),
                                    std::move(location));
}

}  // namespace

// probe_vhd and open_vhd are local to this source, so other code reaches them through this row.
const ImageFormat vhd::format{true, probe_vhd, open_vhd};

}  // namespace vdiskd::platform::portable
