#pragma once
// The failure of one virtual disk operation: the platform's code exactly as returned.

#include <cstdint>
#include <string>
#include <variant>

namespace vdiskd::vdisk {

struct VirtualDiskError {
  std::uint32_t result = 0;
  friend bool operator==(VirtualDiskError, VirtualDiskError) = default;
};

// "VirtualDiskError { result: 3225026587 }": the form diagnostics name a code in.
std::string to_text(VirtualDiskError error);

// Platform text that is not valid UTF-16 cannot become text; no endpoint has an answer for it.
struct UndecodableText {
  friend bool operator==(UndecodableText, UndecodableText) = default;
};

// What the operations that hand back platform text can fail with.
using TextError = std::variant<VirtualDiskError, UndecodableText>;

// The code of a TextError, when it carries one.
inline const VirtualDiskError* platform_error(const TextError& error) {
  return std::get_if<VirtualDiskError>(&error);
}

std::string to_text(const TextError& error);

}  // namespace vdiskd::vdisk
