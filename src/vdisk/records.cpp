#include "vdisk/records.h"

namespace vdiskd::vdisk {

std::string to_text(VirtualDiskError error) {
  std::string text = "VirtualDiskError { result: ";
  text += std::to_string(error.result);
  text += " }";
  return text;
}

std::string to_text(const DiskError& error) {
  if (const auto* call = std::get_if<PlatformCallError>(&error))
    return std::string(call->call) + " failed: " + to_text(call->error);
  if (const VirtualDiskError* code = platform_error(error)) return to_text(*code);
  if (const auto* device = std::get_if<DeviceError>(&error))
    return std::string(device->call) + " failed: OS error " + std::to_string(device->code);
  return "the platform gave text that is not valid UTF-16";
}

}  // namespace vdiskd::vdisk
