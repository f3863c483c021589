#include "vdisk/records.h"


namespace vdiskd::vdisk {

std::string to_text(VirtualDiskError error) {
  std::string text = "VirtualDiskError { result: ";
  text += std::to_string(error.result);
  text += " }";
  return text;
}

namespace {

// The system's message for a code, after the code: " (access is denied)".
std::string message_of(const DiskError& error) {
  return error.message.empty() ? std::string() : " (" + std::string(error.message) + ")";
}

}  // namespace

std::string to_text(const DiskError& error) {
  if (error.kind == DiskErrorKind::undecodable_text) return "the platform gave text that is not valid UTF-16";
  std::string text = error.call.empty() ? std::string() : std::string(error.call) + " failed: ";
  if (error.origin == DiskError::Origin::device) return text + "OS error " + std::to_string(error.code) + message_of(error);
  return text + to_text(VirtualDiskError{error.code}) + message_of(error);
}

}  // namespace vdiskd::vdisk
