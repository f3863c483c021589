// --make-certificate and --fingerprint, run as an administrator runs them: the pair a new host
// gets, which is never made over an existing one, and the fingerprint that clients pin, the same
// text from both commands and the one the service then shows on the wire.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

bool windows_binary() { return std::getenv("TEST_VDISKD_EMULATOR") != nullptr; }

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome run_vdiskd(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  auto command = vdiskd_command();
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  ChildProcess vdiskd(command, cwd, environment);
  Outcome run;
  run.status = vdiskd.wait_exit(60s).value_or(-1);
  run.out = vdiskd.stdout_text();
  run.err = vdiskd.stderr_text();
  std::erase(run.out, '\r');
  std::erase(run.err, '\r');
  return run;
}

const std::regex fingerprint_line("SHA256(:[0-9A-F]{2}){32}");

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// What the openssl tool says of a file: the output of `openssl <args> -in <file>`, whatever its
// exit status (-checkend tells by it too).
std::string openssl(const std::string& args, const std::filesystem::path& file) {
  TempDir out;
  const auto to = out / "out.txt";
  run_command("openssl " + args + " -in '" + file.string() + "' > '" + to.string() + "' 2>&1; true");
  return read_file(to);
}

bool have_openssl() {
  if (run_command("openssl version >/dev/null 2>&1")) return true;
  if (tools_required()) ADD_FAILURE() << "no openssl tool (CI=true)";
  return false;
}

TEST(MakeCertificate, MakesASelfSignedPairAndPrintsItsFingerprint) {
  if (!have_openssl()) GTEST_SKIP() << "no openssl tool";
  TempDir dir;
  const Outcome run = run_vdiskd(dir.path(), {"--make-certificate", path_as_binary_names_it(dir.path().string())});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  const std::string fingerprint = last_line(run.out);
  ASSERT_TRUE(std::regex_match(fingerprint, fingerprint_line)) << run.out;
  // The same digest the openssl tool computes, in the same hex pairs.
  const std::string tool = openssl("x509 -noout -fingerprint -sha256", cert);
  EXPECT_EQ(tool, "sha256 Fingerprint=" + fingerprint.substr(7) + "\n") << tool;

  const std::string text = openssl("x509 -noout -text", cert);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  // Ten years: still valid in nine, no longer in eleven.
  EXPECT_NE(openssl("x509 -noout -checkend " + std::to_string(9 * 366 * 86400), cert).find("will not expire"),
            std::string::npos);
  EXPECT_NE(openssl("x509 -noout -checkend " + std::to_string(11 * 365 * 86400), cert).find("Certificate will expire"),
            std::string::npos);
  // Self-signed: it is its own trust anchor, as a client given it with --ca takes it.
  EXPECT_NE(openssl("x509 -noout -subject -issuer", cert).find("subject="), std::string::npos);
  EXPECT_TRUE(run_command("openssl verify -CAfile '" + cert.string() + "' '" + cert.string() + "' >/dev/null 2>&1"));
  // The key is the certificate's, and one the service reads (PKCS #8).
  EXPECT_TRUE(read_file(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(openssl("pkey -pubout", key), openssl("x509 -noout -pubkey", cert));
  struct stat key_stat {}, cert_stat{};
  ASSERT_EQ(::stat(key.c_str(), &key_stat), 0);
  ASSERT_EQ(::stat(cert.c_str(), &cert_stat), 0);
  if (!windows_binary()) {
    EXPECT_EQ(key_stat.st_mode & 07777, 0600u);
    EXPECT_EQ(cert_stat.st_mode & 07777, 0644u);
  } else {
    // Wine keeps a file's access list and shows it in the Unix mode: the key's grants no one
    // but LocalSystem and the Administrators, the certificate's is the folder's default.
    EXPECT_EQ(key_stat.st_mode & 07, 0u);
    EXPECT_EQ(cert_stat.st_mode & 04, 04u);
  }
}

// The pair is what clients pinned: an existing file of either name is an error, and nothing is
// written or replaced.
TEST(MakeCertificate, NeverReplacesAnExistingFile) {
  for (const char* existing : {"cert.pem", "key.pem"}) {
    SCOPED_TRACE(existing);
    TempDir dir;
    dir.write(existing, "kept\n");
    const Outcome run = run_vdiskd(dir.path(), {"--make-certificate", "."});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(std::string(existing) + " exists"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(dir / existing), "kept\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{existing});
  }
}

TEST(MakeCertificate, RefusesAFolderThatIsNotThere) {
  TempDir dir;
  const Outcome run = run_vdiskd(dir.path(), {"--make-certificate", "missing"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vdiskd: missing is not a folder\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The round trip an administrator makes: the fingerprint --make-certificate printed is the one
// --fingerprint prints for the configuration that names the pair, and the one a client sees on
// the service's port.
TEST(Fingerprint, IsTheConfiguredCertificatesAndTheOneTheServiceShows) {
  TempDir dir;
  const Outcome made = run_vdiskd(dir.path(), {"--make-certificate", "."});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string fingerprint = last_line(made.out);
  dir.write("vdiskd.toml", "[production]\naddress = \"127.0.0.1\"\nport = 0\nauth_key = \"k\"\n"
                           "tls = { certs = \"cert.pem\", key = \"key.pem\" }\n");
  const Outcome asked = run_vdiskd(dir.path(), {"--fingerprint"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, fingerprint + "\n");
  EXPECT_EQ(asked.err, "");

  std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
  ChildProcess vdiskd(vdiskd_command(), dir.path(), environment);
  ASSERT_TRUE(vdiskd.wait_for_line("has launched from", 60s)) << vdiskd.stdout_text() << vdiskd.stderr_text();
  std::smatch port;
  const std::string out = vdiskd.stdout_text();
  ASSERT_TRUE(std::regex_search(out, port, std::regex("has launched from https://127\\.0\\.0\\.1:([0-9]+)"))) << out;
  TlsClient client(static_cast<std::uint16_t>(std::stoi(port[1])), 0, 15s);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.peer_fingerprint(), fingerprint);
}

// Without tls there is nothing to pin; a configuration error is the one start-up prints.
TEST(Fingerprint, WithoutTlsOrWithABrokenConfigurationFailsWith1) {
  struct Case {
    std::string toml;
    std::string err_part;
  } cases[] = {
      {"[production]\nauth_key = \"k\"\n", "vdiskd: the configuration names no certificate"},
      {"[production]\nport = 70000\n", "production.port key could not be parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    TempDir dir;
    dir.write("vdiskd.toml", c.toml);
    const Outcome run = run_vdiskd(dir.path(), {"--fingerprint"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("SHA256:"), std::string::npos) << run.out;
    EXPECT_NE((run.out + run.err).find(c.err_part), std::string::npos) << run.out << run.err;
  }
}

}  // namespace
}  // namespace vdiskd::testing
