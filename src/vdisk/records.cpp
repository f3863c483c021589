#include "vdisk/records.h"

#include "text/error_messages.h"

namespace vdiskd::vdisk {

std::string to_text(VirtualDiskError error) {
  std::string text = "VirtualDiskError { result: ";
  text += std::to_string(error.result);
  text += " }";
  return text;
}

namespace {

// The system's message for a code, after the code: " (access is denied)"; nothing for one
// without a known message.
std::string message_of(std::uint32_t code) {
  const std::string text = text::windows_error_text(code);
  return text.empty() ? std::string() : " (" + text + ")";
}

}  // namespace

std::string to_text(const DiskError& error) {
  if (error.kind == DiskErrorKind::undecodable_text) return "the platform gave text that is not valid UTF-16";
  std::string text = error.call.empty() ? std::string() : std::string(error.call) + " failed: ";
  if (error.origin == DiskError::Origin::device) return text + "OS error " + std::to_string(error.code) + message_of(error.code);
  return text + to_text(VirtualDiskError{error.code}) + message_of(error.code);
}

}  // namespace vdiskd::vdisk
