#include "command_line.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "certificate.h"
#include "check_disk.h"
#include "config/settings.h"
#include "text/debug_quoted.h"
#include "config/environment.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "log/event_log.h"
#include "platform/wide_text.h"
#endif

#ifndef VDISKD_VERSION
#error "the build defines VDISKD_VERSION (the CMake project's version)"
#endif

namespace vdiskd {

namespace {

using Action = CommandLine::Action;

// An empty `value` makes the option one word long and a named one makes it two; parse_command_line
// derives the expected number of arguments from this.
struct Option {
  std::string_view name;
  std::string_view value;  // the value's name in the usage; empty: the option takes none
  Action action;
  std::string_view help;   // lines of at most 52 columns, so that the usage fits 80
};

// Each option stands alone: a command line is one of these or nothing at all.
constexpr Option options[] = {
    {"--check-disk", "PATH", Action::check_disk,
     "take the steps a backup takes on the disk at PATH\n"
     "with the configured backend, print each step and\n"
     "its result, and exit (0 when every step passed)"},
    {"--fingerprint", "", Action::fingerprint,
     "print the SHA-256 fingerprint of the configured\n"
     "certificate (tls), which clients pin, and exit"},
    {"--help", "", Action::help, "print this help and exit"},
    {"--make-certificate", "DIR", Action::make_certificate,
     "make a self-signed certificate for this host and\n"
     "localhost, DIR/cert.pem, with its key DIR/key.pem\n"
     "(readable by its owner only), print its\n"
     "fingerprint, and exit; an existing cert.pem or\n"
     "key.pem is never replaced"},
#ifdef _WIN32
    {"--register-event-source", "", Action::register_event_source,
     "register the Event Log source vdiskd with this\n"
     "executable as its message file (an install step,\n"
     "as an administrator), and exit"},
    {"--service", "", Action::start,
     "run as a Windows service: the argument of the\n"
     "service's command line, given by its install line"},
#endif
    {"--version", "", Action::version, "print the version and exit"},
};

// usage_text pads the option's name and value to this width with resize, which would also cut a
// longer head, so each must stay below it: "  --check-disk PATH" takes 19 columns.
constexpr std::size_t option_column = 24;

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine command;
  auto wrong = [&](std::string text) {
    command = {};
    command.action = Action::usage_error;
    command.error = std::move(text);
    return command;
  };
  if (args.empty()) return command;
  const Option* option = nullptr;
  for (const auto& row : options)
    if (args[0] == row.name) option = &row;
  if (!option) return wrong("unknown argument " + text::debug_quoted(args[0]));
  const std::size_t words = option->value.empty() ? 1 : 2;
  if (args.size() < words) return wrong(std::string(option->name) + " needs a " + std::string(option->value));
  if (args.size() > words) return wrong("unexpected argument " + text::debug_quoted(args[words]));
  command.action = option->action;
  if (option->action == Action::check_disk) command.disk = args[1];
  if (option->action == Action::make_certificate) command.folder = args[1];
  if (option->name == "--service") command.service = true;
  return command;
}

namespace {

// False when an argument is not valid text.
bool program_arguments(int argc, char** argv, std::vector<std::string>& args) {
#ifdef _WIN32
  // argv holds the arguments in the ANSI code page, which loses every character outside it.
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return false;
  bool valid = true;
  // Index 0 is the program's name. A failed conversion ends the loop instead of returning, so that
  // the array is still freed below.
  for (int i = 1; i < count && valid; ++i) {
    const auto* units = reinterpret_cast<const char16_t*>(wide[i]);
    auto text = platform::from_wide(std::u16string_view(units));
    if (text) args.push_back(std::move(*text));
    else valid = false;
  }
  ::LocalFree(wide);
  return valid;
#else
  // The bytes of argv are taken as they are, so this branch has no failing case.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return true;
#endif
}

}  // namespace

CommandLine read_command_line(int argc, char** argv) {
  std::vector<std::string> args;
  if (program_arguments(argc, argv, args)) return parse_command_line(args);
  CommandLine command;
  command.action = Action::usage_error;
  command.error = "an argument is not valid text";
  return command;
}

std::string usage_text() {
  std::string text =
      "Usage: vdiskd [OPTION]\n"
      "Serve the virtual disks (VHD, VHDX) of this host to remote backup agents over\n"
      "HTTP.\n"
      "\n"
      "Without an option vdiskd starts the service and serves until it is stopped. It\n"
      "reads its configuration from the file {file} in its working directory, or\n"
      "else in the nearest parent folder that holds one, and from the {prefix}\n"
      "environment variables, which win over the file.\n"
      "\n"
      "Options:\n";
  for (const auto& option : options) {
    std::string head = "  ";
    head += option.name;
    if (!option.value.empty()) head.append(" ").append(option.value);
    // A name too long for its column has its help on the lines below it.
    const bool own_line = head.size() >= option_column - 1;
    if (own_line) text += head + '\n';
    head.resize(option_column, ' ');
    std::string_view help = option.help;
    for (bool first = !own_line; !help.empty(); first = false) {
      const auto end = help.find('\n');
      text += first ? head : std::string(option_column, ' ');
      text += help.substr(0, end);
      text += '\n';
      help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
    }
  }
  text +=
      "\n"
      "Environment:\n"
      "  {prefix}ENV            the active environment: development, staging or\n"
      "                        production (the default)\n"
      "  {prefix}<KEY>=VALUE    the configuration key <key> (in lower case) in every\n"
      "                        environment, over the file: {prefix}PORT=9000,\n"
      "                        {prefix}AUTH_KEY=\"...\" (auth_key must be set)\n"
      "  {prefix}CLI_COLORS     0 or off: a log without colours on a terminal\n"
      "\n"
      "Exit status:\n"
      "  0    help, version, fingerprint, a certificate made, or a disk check that\n"
      "       passed\n"
      "  1    a configuration error, a disk check that failed, or a certificate not\n"
      "       made or not configured\n"
      "  2    a command line other than the above\n"
      "  101  a fatal stop: no auth_key, an address that cannot be bound\n";
  // The names the service reads, from where it reads them (the columns above assume their lengths).
  for (auto [mark, value] : {std::pair<std::string_view, std::string_view>{"{file}", config::config_file_name},
                             {"{prefix}", config::variable_prefix}})
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  return text;
}

// VDISKD_VERSION has to be a string literal, because it is joined with its neighbours at compile
// time.
std::string version_text() { return "vdiskd " VDISKD_VERSION "\n"; }

int run_command_line(const CommandLine& command) {
  switch (command.action) {
    case Action::help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case Action::version:
      std::fputs(version_text().c_str(), stdout);
      return 0;
    case Action::check_disk:
      return check_disk(command.disk);
    case Action::make_certificate:
      return make_certificate_command(command.folder);
    case Action::fingerprint:
      return fingerprint_command();
    case Action::register_event_source:
#ifdef _WIN32
      if (auto failed = log::register_event_source()) {
        std::fprintf(stderr, "vdiskd: the Event Log source could not be registered: %s\n", failed->c_str());
        return 1;
      }
      std::fputs("The Event Log source vdiskd is registered with this executable as its message file.\n", stdout);
      return 0;
#else
      break;
#endif
    case Action::start:
    case Action::usage_error:
      break;
  }
  std::fprintf(stderr, "vdiskd: %s\nTry 'vdiskd --help' for more information.\n", command.error.c_str());
  return 2;
}

}  // namespace vdiskd
