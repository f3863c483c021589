#pragma once
// A stretch of bytes that can go to a connection without passing through a buffer: bytes of an
// open host file at an offset, or zeros; a copied stretch is read through a buffer. Disks name the
// stretches of their guest bytes in it and the response writer sends them as they are, so it
// lives below both (vdisk/ as GuestStretch, web/ as BodyStretch) and knows neither.

#include <cstdint>

namespace vdiskd::io {

struct Stretch {
  enum class Kind { copied, file, zero };
  Kind kind = Kind::copied;
  std::uint64_t length = 0;
  std::intptr_t file = -1;        // for Kind::file: the host's file handle; whoever names it owns it
  std::uint64_t file_offset = 0;  // for Kind::file
};

}  // namespace vdiskd::io
