// The real binary in the surroundings a host gives it: how soon a console start launches, a log
// file beside the console, "::" for IPv4 clients too, OpenSSL without a configuration file of its
// own, and a TLS connection whose idle time runs out. Under Wine (scripts/test-windows) these are
// the Windows build's own behaviours.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

class HostSurroundings : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(const std::string& toml, std::vector<std::string> variables = {},
                                      const std::string& address = "127.0.0.1") {
    dir_.write("vdiskd.toml", "[production]\naddress = \"" + address + "\"\nport = 0\nworkers = 2\nauth_key = \"k\"\n" + toml);
    std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    for (auto& variable : variables) environment.push_back(std::move(variable));
    return std::make_unique<ChildProcess>(vdiskd_command(), dir_.path(), environment);
  }

  static std::uint16_t launched_port(const ChildProcess& vdiskd) {
    std::smatch match;
    const std::string& out = vdiskd.stdout_text();
    if (!std::regex_search(out, match, std::regex("has launched from https?://[^ ]*:([0-9]+)\n"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(match[1]));
  }

  bool make_certificate() {
    return run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                       (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() + "' >/dev/null 2>&1");
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// A console start calls no service dispatcher and waits for nothing: under Wine, whose service
// manager makes a dispatcher call wait about 10 s, too.
TEST_F(HostSurroundings, AConsoleStartLaunchesAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  auto vdiskd = start("");
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stdout_text() << vdiskd->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The same lines as the console, appended; a relative path is taken from the configuration
// file's folder. A file that cannot be opened is a fatal stop.
TEST_F(HostSurroundings, TheLogFileGetsTheConsoleLines) {
  dir().write("vdiskd.log", "an earlier run\n");
  auto vdiskd = start("log_file = \"vdiskd.log\"\nlog = \"normal\"\n");
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stderr_text();
  const auto port = launched_port(*vdiskd);
  ASSERT_NE(port, 0);
  auto answer = round_trip(port, "GET /nothing HTTP/1.1\r\nauth_key: k\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(answer);
  vdiskd->drain(300ms);
  const std::string file = read_file((dir() / "vdiskd.log").string());
  EXPECT_EQ(file, "an earlier run\n" + vdiskd->stdout_text());
  EXPECT_NE(file.find("    => [extra] log_file: \"vdiskd.log\"\n"), std::string::npos) << file;
  EXPECT_NE(file.find("Responding with 404 Not Found catcher."), std::string::npos) << file;

  auto refused = start("log_file = \"no-such-folder/vdiskd.log\"\n");
  EXPECT_EQ(refused->wait_exit(15s), 101);
  EXPECT_TRUE(refused->stderr_text().starts_with("vdiskd: fatal: log_file: cannot open ")) << refused->stderr_text();
}

// "::" listens for IPv4 clients as well, as it does on Linux by default.
TEST_F(HostSurroundings, TheIpv6AnyAddressTakesIpv4Clients) {
  auto vdiskd = start("", {}, "::");
  if (!vdiskd->wait_for_line("has launched from", 15s)) {
    if (vdiskd->wait_exit(5s) == 101 && !std::ifstream("/proc/net/if_inet6")) GTEST_SKIP() << "this host has no IPv6";
    FAIL() << vdiskd->stdout_text() << vdiskd->stderr_text();
  }
  const auto port = launched_port(*vdiskd);
  ASSERT_NE(port, 0);
  auto answer = round_trip(port, "GET /nothing HTTP/1.1\r\nauth_key: k\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 404 Not Found\r\n")) << *answer;
}

// An openssl.cnf that OPENSSL_CONF names (as the build-time folder would hold one) is not read:
// it would load a provider module of its own and leave only the null provider, under which no
// key can be read and no handshake made.
TEST_F(HostSurroundings, OpenSslReadsNoConfigurationFile) {
  if (!make_certificate()) {
    if (tools_required()) FAIL() << "openssl cannot make a test certificate (CI=true)";
    GTEST_SKIP() << "openssl cannot make a test certificate";
  }
  dir().write("openssl.cnf",
              "openssl_conf = init\n[init]\nproviders = providers\n"
              "[providers]\nnull = null_provider\nplanted = planted_provider\n"
              "[null_provider]\nactivate = 1\n[planted_provider]\nmodule = planted\nactivate = 1\n");
  auto vdiskd = start("tls = { certs = \"cert.pem\", key = \"key.pem\" }\n",
                      {"OPENSSL_CONF=" + path_as_binary_names_it((dir() / "openssl.cnf").string()),
                       "OPENSSL_MODULES=" + path_as_binary_names_it(dir().path().string())});
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stdout_text() << vdiskd->stderr_text();
  const auto port = launched_port(*vdiskd);
  ASSERT_NE(port, 0);
  TlsClient client(port, TLS1_2_VERSION, 15s);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.protocol(), "TLSv1.2");
  ASSERT_TRUE(client.send("GET /nothing HTTP/1.1\r\nauth_key: k\r\n\r\n"));
  EXPECT_EQ(client.read_response().substr(0, 22), "HTTP/1.1 404 Not Found");
}

// A TLS connection left idle past the keep-alive time ends as a read that timed out, not as a
// peer that went away (under Winsock the TLS layer must read Winsock's error, not errno).
TEST_F(HostSurroundings, AnIdleTlsConnectionTimesOut) {
  if (!make_certificate()) {
    if (tools_required()) FAIL() << "openssl cannot make a test certificate (CI=true)";
    GTEST_SKIP() << "openssl cannot make a test certificate";
  }
  auto vdiskd = start("tls = { certs = \"cert.pem\", key = \"key.pem\" }\nkeep_alive = 1\nlog = \"debug\"\n");
  ASSERT_TRUE(vdiskd->wait_for_line("has launched from", 15s)) << vdiskd->stdout_text() << vdiskd->stderr_text();
  const auto port = launched_port(*vdiskd);
  ASSERT_NE(port, 0);
  TlsClient client(port, 0, 15s);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /nothing HTTP/1.1\r\nauth_key: k\r\n\r\n"));
  EXPECT_EQ(client.read_response().substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(vdiskd->wait_for_line("keep_alive loop ending for", 15s)) << vdiskd->stdout_text();
  const std::string out = vdiskd->stdout_text();
  EXPECT_NE(out.find("ioerror in keepalive loop = timed out"), std::string::npos) << out;
  EXPECT_EQ(out.find("tcp closed, cancelling keep-alive loop"), std::string::npos) << out;
}

}  // namespace
}  // namespace vdiskd::testing
