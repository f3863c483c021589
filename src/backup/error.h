#pragma once
// Why a command stops: the message for the user and the exit status it ends with.

#include <string>

namespace vdiskd::backup {

// The exit statuses of every command.
enum ExitStatus : int { exit_ok = 0, exit_usage = 1, exit_service = 2, exit_data = 3 };

struct Error {
  int status = exit_service;
  std::string text;
};

}  // namespace vdiskd::backup
