#include "platform/error_messages.h"

#include <string_view>


namespace vdiskd::platform {

namespace {

struct Message {
  std::uint32_t code;
  std::string_view text;
};

// The messages of winerror.h for the codes the disk backends and the device reads report.
constexpr Message messages[] = {
    {2, "the system cannot find the file specified"},
    {3, "the system cannot find the path specified"},
    {5, "access is denied"},
    {6, "the handle is invalid"},
    {8, "not enough memory resources are available to process this command"},
    {13, "the data is invalid"},
    {21, "the device is not ready"},
    {23, "data error (cyclic redundancy check)"},
    {30, "the system cannot read from the specified device"},
    {31, "a device attached to the system is not functioning"},
    {32, "the process cannot access the file because it is being used by another process"},
    {33, "the process cannot access the file because another process has locked a portion of the file"},
    {38, "reached the end of the file"},
    {50, "the request is not supported"},
    {53, "the network path was not found"},
    {87, "the parameter is incorrect"},
    {122, "the data area passed to a system call is too small"},
    {126, "the specified module could not be found"},
    {127, "the specified procedure could not be found"},
    {131, "an attempt was made to move the file pointer before the beginning of the file"},
    {1167, "the device is not connected"},
    {1314, "a required privilege is not held by the client"},
    {1359, "an internal error occurred"},
    {1392, "the file or directory is corrupted and unreadable"},
    {0xC03A0004, "the system does not recognize the file format of this virtual hard disk"},
    {0xC03A000D, "the virtual hard disk is corrupted: the parent virtual hard disk could not be found"},
    {0xC03A0015, "the specified disk is not a virtual disk"},
    {0xC03A0016, "the parent virtual hard disk could not be accessed"},
    {0xC03A001B, "the requested operation cannot be performed on a virtual disk of this type"},
    {0xC03A001C, "the requested operation cannot be performed on the virtual disk in its current state"},
    {0xC03A0029, "the specified change tracking identifier is not valid"},
    {0xC03A002A, "change tracking is not enabled for the virtual disk"},
    {0xC03A0030, "there is no change tracking data available associated with the specified change tracking identifier"},
};


}  // namespace

std::string_view error_message(std::uint32_t code) {
  for (const Message& message : messages)
    if (message.code == code) return message.text;
  return {};
}

}  // namespace vdiskd::platform
