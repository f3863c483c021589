// The real binary, started in a fresh directory with a clean environment: exit statuses, the
// fatal messages on standard error and the console lines of start-up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto exit_limit = 15s;

class Startup : public ::testing::Test {
 protected:
  // Starts vdiskd in the test's directory with PATH, colours off and the given variables; a
  // configuration text, when given, becomes its vdiskd.toml.
  std::unique_ptr<ChildProcess> start(std::optional<std::string> toml,
                                      std::vector<std::string> variables = {}) {
    if (toml) dir_.write("vdiskd.toml", *toml);
    std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    for (auto& variable : variables) environment.push_back(std::move(variable));
    return std::make_unique<ChildProcess>(vdiskd_command(), dir_.path(), environment);
  }

  // As the binary under test names it.
  std::string config_path() const { return path_as_binary_names_it((dir_ / "vdiskd.toml").string()); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The lines of a configuration that gets as far as listening, on an address of the test's own.
std::string listening_config(std::string_view more) {
  return "[production]\naddress = \"127.0.0.1\"\nport = 0\nworkers = 2\nauth_key = \"startup-key\"\n" +
         std::string(more);
}

struct AuthKeyCase {
  std::string name;
  std::optional<std::string> toml;
  std::vector<std::string> variables;
  std::string debug_form;  // "<path>" stands for the configuration file's path
};

class StartupAuthKey : public Startup, public ::testing::WithParamInterface<AuthKeyCase> {};

TEST_P(StartupAuthKey, StopsWith101BeforeListening) {
  const AuthKeyCase& c = GetParam();
  auto vdiskd = start(c.toml, c.variables);
  EXPECT_EQ(vdiskd->wait_exit(exit_limit), 101);
  std::string debug_form = c.debug_form;
  if (auto at = debug_form.find("<path>"); at != std::string::npos) {
    std::string quoted;  // inside the debug form's quotes a backslash is doubled
    for (char ch : config_path()) quoted += ch == '\\' ? std::string(2, ch) : std::string(1, ch);
    debug_form.replace(at, 6, quoted);
  }
  EXPECT_EQ(vdiskd->stderr_text(),
            "vdiskd: fatal: auth_key is a required config option: " + debug_form + "\n");
  // The configuration is printed, but nothing is mounted and nothing listens.
  EXPECT_TRUE(vdiskd->stdout_text().starts_with("Configured for production.\n"))
      << vdiskd->stdout_text();
  EXPECT_EQ(vdiskd->stdout_text().find("Mounting"), std::string::npos);
  EXPECT_EQ(vdiskd->stdout_text().find("launched"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupAuthKey,
    ::testing::Values(
        AuthKeyCase{"Missing", std::nullopt, {}, "Missing(\"auth_key\")"},
        AuthKeyCase{"IntegerInTable",
                    "[production]\nauth_key = 5\n",
                    {},
                    "BadType(\"production.auth_key\", \"a string\", \"integer\", Some(\"<path>\"))"},
        AuthKeyCase{"IntegerOverrideWithoutFile",
                    std::nullopt,
                    {"VDISKD_AUTH_KEY=12345"},
                    "BadType(\"production.auth_key\", \"a string\", \"integer\", None)"}),
    [](const auto& info) { return info.param.name; });

struct ConfigErrorCase {
  std::string name;
  std::optional<std::string> toml;
  std::vector<std::string> variables;
  // Lines expected from the start of standard output; "<path>" as above. A line ending in
  // "..." only has to begin with what stands before it (texts of the TOML reader).
  std::vector<std::string> lines;
};

class StartupConfigError : public Startup, public ::testing::WithParamInterface<ConfigErrorCase> {};

TEST_P(StartupConfigError, PrintsTheErrorAndExits1) {
  const ConfigErrorCase& c = GetParam();
  auto vdiskd = start(c.toml, c.variables);
  EXPECT_EQ(vdiskd->wait_exit(exit_limit), 1);
  EXPECT_EQ(vdiskd->stderr_text(), "");
  const std::string& out = vdiskd->stdout_text();
  std::vector<std::string> got;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    got.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(got.size(), c.lines.size()) << out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::string want = c.lines[i];
    if (auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, config_path());
    if (want.ends_with("..."))
      EXPECT_TRUE(got[i].starts_with(want.substr(0, want.size() - 3))) << got[i];
    else
      EXPECT_EQ(got[i], want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupConfigError,
    ::testing::Values(
        ConfigErrorCase{"BadEnv",
                        std::nullopt,
                        {"VDISKD_ENV=Development"},
                        {"Error: Development is not a valid VDISKD_ENV value",
                         "    => valid environments are: development, staging, production"}},
        ConfigErrorCase{"PortOutOfRange",
                        "[production]\nport = 70000\n",
                        {},
                        {"Error: production.port key could not be parsed", "    => in <path>",
                         "    => expected value to be a 16-bit unsigned integer, but found integer"}},
        ConfigErrorCase{"TomlSyntax",
                        "[production]\nport = = 1\n",
                        {},
                        {"Error: config file failed to parse due to invalid TOML", "    => ...",
                         "    => in <path>", "    => at line 2, column ..."}},
        ConfigErrorCase{"UnparsableOverride",
                        std::nullopt,
                        {"VDISKD_AUTH_KEY=a,b"},
                        {"Error: environment variable VDISKD_AUTH_KEY=[redacted] could not be parsed",
                         "    => ..."}},
        ConfigErrorCase{"DeeplyNestedArrayOverride",
                        std::nullopt,
                        {"VDISKD_EXTRA=" + std::string(31000, '[')},
                        {"Error: environment variable VDISKD_EXTRA=[[[...",
                         "    => nesting deeper than 128 at position 128"}},
        ConfigErrorCase{"DeeplyNestedTableOverride",
                        std::nullopt,
                        {"VDISKD_EXTRA=" + [] {
                           std::string text;
                           for (int i = 0; i < 31000; ++i) text += "{a=";
                           return text;
                         }()},
                        {"Error: environment variable VDISKD_EXTRA={a={a=...",
                         "    => nesting deeper than 128 at position 384"}}),
    [](const auto& info) { return info.param.name; });

// However a secret fails to load, from the environment or the file, its value is in no line.
TEST_F(Startup, SecretsStayOutOfConfigurationErrors) {
  const struct {
    const char* name;
    std::optional<std::string> toml;
    std::vector<std::string> variables;
  } cases[] = {
      {"UnclosedQuoteOverride", std::nullopt, {"VDISKD_AUTH_KEY=\"s3cr3t-env"}},
      {"TrailingCharacterOverride", std::nullopt, {"VDISKD_AUTH_KEY=\"s3cr3t\"s"}},
      {"CommaOverride", std::nullopt, {"VDISKD_AUTH_KEY=s3cr3t,x"}},
      {"SecretKeyOverride", std::nullopt, {"VDISKD_SECRET_KEY=s3cr3t-short"}},
      {"UnclosedStringInFile", "[global]\nauth_key = \"s3cr3t-file\n", {}},
      {"BadEscapeInFile", "[global]\nsecret_key = \"s3cr3t\\q\"\n", {}},
      {"WrongSecretKeyInFile", "[production]\nsecret_key = \"s3cr3t\"\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vdiskd = start(c.toml, c.variables);
    EXPECT_EQ(vdiskd->wait_exit(exit_limit), 1);
    const std::string out = vdiskd->stdout_text() + vdiskd->stderr_text();
    EXPECT_NE(out.find("Error: "), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  }
}

TEST_F(Startup, PortInUseIsABindFailure) {
  BusyPort busy = busy_port();
  auto vdiskd = start("[production]\naddress = \"127.0.0.1\"\nport = " + std::to_string(busy.port) +
                      "\nauth_key = \"k\"\n");
  EXPECT_EQ(vdiskd->wait_exit(exit_limit), 101);
  const std::string& out = vdiskd->stdout_text();
  EXPECT_TRUE(out.ends_with("Error: vdiskd failed to bind network socket to given address/port.\n"))
      << out;
  EXPECT_EQ(out.find("launched"), std::string::npos);
  EXPECT_TRUE(vdiskd->stderr_text().starts_with("vdiskd: fatal: ")) << vdiskd->stderr_text();
}

// The backend setting is read with the service's other extras, before anything listens.
TEST_F(Startup, DiskBackendThatTheHostLacksStopsWith101) {
  for (const char* value : {"\"nonsense\"", "7"}) {
    SCOPED_TRACE(value);
    auto vdiskd = start(listening_config(std::string("disk_backend = ") + value + "\n"));
    EXPECT_EQ(vdiskd->wait_exit(exit_limit), 101);
    EXPECT_EQ(vdiskd->stdout_text().find("launched"), std::string::npos);
    const std::string err = vdiskd->stderr_text();
    if (value[0] == '"')
      EXPECT_TRUE(err.starts_with("vdiskd: fatal: disk_backend must be ") && err.ends_with(", not \"nonsense\"\n")) << err;
    else
      EXPECT_TRUE(err.starts_with("vdiskd: fatal: disk_backend: BadType(\"production.disk_backend\", \"a string\", \"integer\"")) << err;
  }
}

// The host's default backend over a real image. Under Wine that is the Windows build's VirtDisk
// backend over Wine's VirtDisk, which refuses every call (87 or 120): each disk route then runs
// the backend's error path to the 500 page. Elsewhere the portable backend answers.
TEST_F(Startup, DiskRoutesOverTheHostsDefaultBackend) {
  const bool wine = std::getenv("TEST_VDISKD_EMULATOR") != nullptr;
  const std::string disk = (dir() / "disk.vhdx").string();
  ASSERT_TRUE(run_command("qemu-img create -q -f vhdx '" + disk + "' 16M"));
  auto vdiskd = start(listening_config(""));
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stdout_text();
  std::smatch port_match;
  const std::string launch = vdiskd->stdout_text();
  ASSERT_TRUE(std::regex_search(launch, port_match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)\n$")));
  const auto port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
  const std::string base = "/vdisk/" + encode_segment(path_as_binary_names_it(disk));
  for (std::string request : {"GET " + base + "/info", "GET " + base + "/rct", "PUT " + base + "/rct?enabled=false",
                              "GET " + base + "/content?ranges=0:512"}) {
    SCOPED_TRACE(request);
    auto answer = round_trip(port, request + " HTTP/1.1\r\nauth_key: startup-key\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer);
    if (wine) {
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << *answer;
      EXPECT_NE(answer->find("<h1>500: Internal Server Error</h1>"), std::string::npos) << *answer;
    } else {
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
    }
  }
}

// `--check-disk PATH` runs a backup's steps on one disk through the configured backend, prints
// each with its result and the platform's code, and exits 0 only when every step passed. The
// disk's size is no multiple of 4096, so the last sector is one a reader in 4 KiB blocks misses.
TEST_F(Startup, CheckDiskPrintsEachStepAndPassesOnlyWhenAllDo) {
  const std::string vhdx = (dir() / "odd size.vhdx").string();
  const std::string vhd = (dir() / "fixed.vhd").string();
  const std::string unicode = (dir() / "M\xc3\xbcller-\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba.vhdx").string();
  ASSERT_TRUE(run_command("qemu-img create -q -f vhdx '" + vhdx + "' 1049088"));
  ASSERT_TRUE(run_command("qemu-img create -q -f vhdx '" + unicode + "' 1049088"));
  ASSERT_TRUE(run_command("qemu-img create -q -f vpc -o subformat=fixed,force_size=on '" + vhd + "' 1049088"));
  // Change tracking switched on through the service, so that the check asks for changes.
  {
    auto vdiskd = start(listening_config(disk_backend_setting()));
    ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 60s)) << vdiskd->stdout_text();
    std::smatch port;
    const std::string launch = vdiskd->stdout_text();
    ASSERT_TRUE(std::regex_search(launch, port, std::regex("http://127\\.0\\.0\\.1:([0-9]+)\n$")));
    auto answer = round_trip(static_cast<std::uint16_t>(std::stoi(port[1])),
                             "PUT /vdisk/" + encode_segment(path_as_binary_names_it(vhdx)) +
                                 "/rct?enabled=true HTTP/1.1\r\nauth_key: startup-key\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer && answer->starts_with("HTTP/1.1 200 OK\r\n")) << answer.value_or("no answer");
  }
  struct Case {
    std::string path;
    int status;
    std::vector<std::string> lines;  // in this order
  };
  const std::vector<std::string> passed_tail = {"guest reader: ok, reads the image file (code 0)\n",
                                                "first sector: ok, read 512 bytes at 0 (code 0)\n",
                                                "last sector: ok, read 512 bytes at 1048576 (code 0)\n",
                                                "release: ok, closed (code 0)\n", "every step passed\n"};
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), passed_tail.begin(), passed_tail.end());
    return head;
  };
  const Case cases[] = {
      {vhdx, 0,
       with_tail({"open: ok, read-only (code 0)\n", "size: ok, 1049088 bytes (code 0)\n", "parent: ok, none (code 0)\n",
                  "change tracking: ok, on, newer changes no, most recent id \"", "allocated ranges (changes since *): ok, "})},
      {vhd, 0,
       with_tail({"open: ok", "size: ok, 1049088 bytes (code 0)\n", "change tracking: ok, off",
                  "allocated ranges (changes since *): ok, "})},
      {unicode, 0, with_tail({"open: ok", "size: ok, 1049088 bytes (code 0)\n"})},
      {(dir() / "missing.vhdx").string(), 1,
       {"open: FAILED, VirtualDiskError { result: 2 } (the system cannot find the file specified) (code 2)\n", "1 step failed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> command = vdiskd_command();
    command.push_back("--check-disk");
    command.push_back(path_as_binary_names_it(c.path));
    std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    ChildProcess check(command, dir().path(), environment);
    EXPECT_EQ(check.wait_exit(60s), c.status);
    const std::string out = check.stdout_text();
    EXPECT_TRUE(out.starts_with("Checking " + path_as_binary_names_it(c.path) + " with the ")) << out;
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      at = out.find(line, at);
      ASSERT_NE(at, std::string::npos) << "missing " << line << " in\n" << out;
    }
    EXPECT_EQ(check.stderr_text(), "");
  }
}

TEST_F(Startup, NoWorkersStopsAfterTheLaunchLine) {
  auto vdiskd = start("[production]\naddress = \"127.0.0.1\"\nport = 0\nworkers = 0\nauth_key = \"k\"\n");
  EXPECT_EQ(vdiskd->wait_exit(exit_limit), 101);
  const std::string& out = vdiskd->stdout_text();
  EXPECT_TRUE(std::regex_search(out, std::regex("\nvdiskd has launched from http://127\\.0\\.0\\.1:[1-9][0-9]*\n$")))
      << out;
  EXPECT_EQ(out.find("Error:"), std::string::npos) << out;
  EXPECT_EQ(vdiskd->stderr_text(), "vdiskd: fatal: Can't accept on 0 threads.\n");
}

TEST_F(Startup, ValidConfigurationPrintsTheLaunchBlockAndListens) {
  auto vdiskd = start(listening_config("log = \"normal\"\n" + disk_backend_setting()));
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stdout_text();
  const std::string out = vdiskd->stdout_text();
  std::smatch port_match;
  ASSERT_TRUE(std::regex_search(out, port_match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)\n$"))) << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
  EXPECT_NE(port, 0);
  EXPECT_EQ(out,
            "Configured for production.\n"
            "    => address: 127.0.0.1\n"
            "    => port: 0\n"
            "    => log: normal\n"
            "    => workers: 2\n"
            "    => secret key: generated\n"
            "    => limits: forms = 32KiB\n"
            "    => keep-alive: 5s\n"
            "    => tls: disabled\n"
            "Warning: environment is 'production', but no `secret_key` is configured\n"
            "    => [extra] auth_key: [redacted]\n" +
                disk_backend_launch_line() +
            "Mounting /:\n"
            "    => GET /vdisk/<path>/info application/json (get_disk_info)\n"
            "    => GET /vdisk/<path>/rct application/json (get_rct_info)\n"
            "    => PUT /vdisk/<path>/rct?<enabled> (set_rct_info)\n"
            "    => GET /vdisk/<path>/rct/<rct_id>/changes application/json (query_disk_changes)\n"
            "    => GET /vdisk/<path>/content?<ranges> (get_disk_content)\n"
            "    => POST /vdisk/<path>/content application/json (get_disk_content_post)\n"
            "vdiskd has launched from http://127.0.0.1:" +
                std::to_string(port) + "\n");

  // The key stored by the attach step is the one the guard asks for, and the host's platform
  // is there for the endpoints to open disks through.
  auto refused = round_trip(port, "GET /vdisk/x/info HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 401")) << *refused;
  const std::string disk = (dir() / "disk.vhdx").string();
  ASSERT_TRUE(run_command("qemu-img create -q -f vhdx '" + disk + "' 16M"));
  std::string encoded;
  for (char c : disk) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  auto admitted = round_trip(port, "GET /vdisk/" + encoded +
                                     "/info HTTP/1.1\r\nHost: a\r\nauth_key: startup-key\r\n"
                                     "Connection: close\r\n\r\n");
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->starts_with("HTTP/1.1 200 OK\r\n")) << *admitted;
  EXPECT_TRUE(admitted->ends_with("\r\n\r\n{\"virtual_size\":16777216,\"parent_path\":null}"))
      << *admitted;
}

// Two workers, two clients that connect and say nothing, and one that stops reading a long
// content answer: the silent ones wait in the intake, so a client behind them is answered at
// once; they are cut off at the first head's limit of 10 s, and everything the others held is
// closed when they are gone.
TEST_F(Startup, SilentAndStalledClientsHoldNoWorkerPastTheLimit) {
  using Clock = std::chrono::steady_clock;
  auto vdiskd = start(listening_config(disk_backend_setting()));
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stdout_text();
  std::smatch port_match;
  const std::string launch = vdiskd->stdout_text();
  ASSERT_TRUE(std::regex_search(launch, port_match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)\n$")));
  const auto port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
  const std::string disk = (dir() / "disk.vhdx").string();
  ASSERT_TRUE(run_command("qemu-img create -q -f vhdx '" + disk + "' 64M"));
  const std::string base = "/vdisk/" + encode_segment(disk);
  const std::string info = "GET " + base + "/info HTTP/1.1\r\nauth_key: startup-key\r\nConnection: close\r\n\r\n";
  auto descriptors = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(vdiskd->pid()) + "/fd")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(round_trip(port, info));
  std::this_thread::sleep_for(100ms);
  const std::size_t before = descriptors();

  const auto start = Clock::now();
  HttpTestClient silent_a(port, 15s), silent_b(port, 15s), stalled(port, 15s), waiting(port, 15s);
  ASSERT_TRUE(stalled.send("GET " + base + "/content?ranges=0:67108864,0:67108864,0:67108864,0:67108864 HTTP/1.1\r\n" +
                           "auth_key: startup-key\r\n\r\n"));
  ASSERT_TRUE(waiting.send(info));
  auto answer = waiting.read_response();
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  EXPECT_LT(waited, 1s);  // no worker was held by the silent ones
  EXPECT_TRUE(silent_a.closed_by_server());
  EXPECT_TRUE(silent_b.closed_by_server());
  const auto cut_off = Clock::now() - start;
  EXPECT_GE(cut_off, 9s);
  EXPECT_LT(cut_off, 12s);

  stalled.close();
  const auto gone = Clock::now();
  while (descriptors() > before && Clock::now() - gone < 5s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(descriptors(), before);
}

TEST_F(Startup, CriticalLevelShowsTheLaunchBlockAndOnlyWarningsOfRequests) {
  auto vdiskd = start(listening_config("secret_key = \"" + std::string(43, 'A') + "=\"\n"));
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stdout_text();
  const std::string launch = vdiskd->stdout_text();
  std::smatch port_match;
  ASSERT_TRUE(std::regex_search(launch, port_match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)\n$")));
  EXPECT_EQ(launch,
            "Configured for production.\n"
            "    => address: 127.0.0.1\n"
            "    => port: 0\n"
            "    => log: critical\n"
            "    => workers: 2\n"
            "    => secret key: provided\n"
            "    => limits: forms = 32KiB\n"
            "    => keep-alive: 5s\n"
            "    => tls: disabled\n"
            "    => [extra] auth_key: [redacted]\n"
            "vdiskd has launched from http://127.0.0.1:" +
                port_match[1].str() + "\n");
  const auto port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
  ASSERT_TRUE(round_trip(port, "GET /vdisk/x/info HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(vdiskd->wait_for_line("catcher.", 5s)) << vdiskd->stdout_text();
  vdiskd->drain(200ms);
  EXPECT_EQ(vdiskd->stdout_text().substr(launch.size()),
            "Warning: Responding with 401 Unauthorized catcher.\n");
}

TEST_F(Startup, DebugLevelComesBackAfterTheLaunchPeriod) {
  auto vdiskd = start(listening_config("log = \"debug\"\n"));
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stdout_text();
  std::smatch port_match;
  const std::string launch = vdiskd->stdout_text();
  ASSERT_TRUE(std::regex_search(launch, port_match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)\n$")));
  ASSERT_TRUE(round_trip(static_cast<std::uint16_t>(std::stoi(port_match[1])),
                         "GET /vdisk/x/info HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  // Trace lines pass only once the maximum raised for the launch period is put back.
  EXPECT_TRUE(vdiskd->wait_for_line("    => Routing the request: GET /vdisk/x/info", 5s))
      << vdiskd->stdout_text();
}

TEST_F(Startup, TlsConfigurationLaunchesOnHttps) {
  const std::string make_pair = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                                " -keyout '" + (dir() / "key.pem").string() + "' -out '" +
                                (dir() / "cert.pem").string() + "' >/dev/null 2>&1";
  if (!run_command(make_pair)) {
    if (tools_required()) FAIL() << "openssl cannot make a test certificate (CI=true)";
    GTEST_SKIP() << "openssl cannot make a test certificate";
  }
  auto vdiskd = start(listening_config("tls = { certs = \"cert.pem\", key = \"key.pem\" }\n"));
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stdout_text();
  const std::string out = vdiskd->stdout_text();
  EXPECT_NE(out.find("\n    => tls: enabled\n"), std::string::npos) << out;
  std::smatch port_match;
  ASSERT_TRUE(std::regex_search(out, port_match, std::regex("\nvdiskd has launched from https://127\\.0\\.0\\.1:([0-9]+)\n$")))
      << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
  for (auto [version, name] : {std::pair{TLS1_2_VERSION, "TLSv1.2"}, std::pair{TLS1_3_VERSION, "TLSv1.3"}}) {
    TlsClient client(port, version, 15s);
    ASSERT_TRUE(client.connected()) << name;
    EXPECT_EQ(client.protocol(), name);
    ASSERT_TRUE(client.send("GET /nothing HTTP/1.1\r\nauth_key: startup-key\r\n\r\n")) << name;
    EXPECT_EQ(client.read_response().substr(0, 22), "HTTP/1.1 404 Not Found") << name;
  }
}

// The configuration file and the TLS files in a folder whose name, and files whose names, are
// not ASCII: found, read and served from, on Windows too, where they are held in UTF-16.
TEST_F(Startup, ConfigurationAndTlsFilesUnderNonAsciiNames) {
  const std::filesystem::path folder = dir().path() / std::filesystem::path(u8"Konfigurati\u00f6n-\u043a\u043b\u044e\u0447");
  std::filesystem::create_directories(folder);
  const std::filesystem::path key = folder / std::filesystem::path(u8"schl\u00fcssel.pem");
  const std::filesystem::path cert = folder / std::filesystem::path(u8"zertifik\u00e4t.pem");
  const std::string make_pair = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  if (!run_command(make_pair)) {
    if (tools_required()) FAIL() << "openssl cannot make a test certificate (CI=true)";
    GTEST_SKIP() << "openssl cannot make a test certificate";
  }
  {
    std::ofstream toml(folder / "vdiskd.toml");
    toml << listening_config("tls = { certs = \"zertifik\u00e4t.pem\", key = \"schl\u00fcssel.pem\" }\n");
  }
  std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  ChildProcess vdiskd(vdiskd_command(), folder, environment);
  ASSERT_TRUE(vdiskd.wait_for_line("has launched from", 60s)) << vdiskd.stdout_text() << vdiskd.stderr_text();
  const std::string out = vdiskd.stdout_text();
  std::smatch port_match;
  ASSERT_TRUE(std::regex_search(out, port_match, std::regex("\nvdiskd has launched from https://127\\.0\\.0\\.1:([0-9]+)\n$")))
      << out;
  TlsClient client(static_cast<std::uint16_t>(std::stoi(port_match[1])), TLS1_3_VERSION, 15s);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /nothing HTTP/1.1\r\nauth_key: startup-key\r\n\r\n"));
  EXPECT_EQ(client.read_response().substr(0, 22), "HTTP/1.1 404 Not Found");
}

TEST_F(Startup, LogOffPrintsNothingAndStillServes) {
  const std::uint16_t port = free_port();
  auto vdiskd = start("[production]\naddress = \"127.0.0.1\"\nport = " + std::to_string(port) +
                      "\nauth_key = \"k\"\nlog = \"off\"\n");
  bool listening = false;
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       !listening && std::chrono::steady_clock::now() < deadline;) {
    listening = connect_to(port).has_value();
    if (!listening) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(listening);
  vdiskd->drain(200ms);
  EXPECT_EQ(vdiskd->stdout_text(), "");
  EXPECT_EQ(vdiskd->stderr_text(), "");
}

}  // namespace
}  // namespace vdiskd::testing
