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
  if (const auto* call = std::get_if<PlatformCallError>(&error))
    return std::string(call->call) + " failed: " + to_text(call->error) + message_of(call->error.result);
  if (const VirtualDiskError* code = platform_error(error)) return to_text(*code) + message_of(code->result);
  if (const auto* device = std::get_if<DeviceError>(&error))
    return std::string(device->call) + " failed: OS error " + std::to_string(device->code) + message_of(device->code);
  return "the platform gave text that is not valid UTF-16";
}

}  // namespace vdiskd::vdisk
