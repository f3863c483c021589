#include <gtest/gtest.h>

#include <functional>

#include "config/loader.h"
#include "config/settings.h"
#include "config_env.h"
#include "support/temp_dir.h"

namespace vdiskd::config {
namespace {

using vdiskd::testing::ConfigEnv;
using vdiskd::testing::read_file;
using vdiskd::testing::run_command;
using vdiskd::testing::TempDir;

// One throwaway certificate with its key in both PEM forms, made once for the whole suite.
class TlsSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pem_ = new TempDir;
    std::string d = pem_->path().string();
    ok_ = run_command("openssl genrsa -traditional -out " + d + "/pkcs1.pem 2048 2>/dev/null") &&
          run_command("openssl pkcs8 -topk8 -nocrypt -in " + d + "/pkcs1.pem -out " + d +
                      "/pkcs8.pem 2>/dev/null") &&
          run_command("openssl req -x509 -new -key " + d + "/pkcs1.pem -subj /CN=localhost -days 1 -out " +
                      d + "/cert.pem 2>/dev/null");
  }
  static void TearDownTestSuite() {
    delete pem_;
    pem_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_) << "openssl could not make the test key and certificate";
    certs = read_file(pem_->path() / "cert.pem");
    pkcs1 = read_file(pem_->path() / "pkcs1.pem");
    pkcs8 = read_file(pem_->path() / "pkcs8.pem");
    ASSERT_TRUE(pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  }

  std::string error_of(const std::expected<Settings, ConfigError>& s) {
    return s ? std::string("no error") : debug_form(s.error());
  }

  static inline TempDir* pem_ = nullptr;
  static inline bool ok_ = false;
  TempDir dir;
  ConfigEnv env{dir.path()};
  std::string certs, pkcs1, pkcs8;
};

TEST_F(TlsSettings, RelativePathsStartAtTheFilesDirectory) {
  dir.write("pem/cert.pem", certs);
  dir.write("pem/key.pem", pkcs1);
  dir.write(config_file_name, "[production.tls]\ncerts = \"pem/cert.pem\"\nkey = \"pem/key.pem\"\n");
  std::filesystem::create_directories(dir / "sub");
  env.chdir(dir / "sub");
  auto s = load_settings();
  ASSERT_TRUE(s) << error_of(s);
  ASSERT_TRUE(s->tls);
  EXPECT_EQ(s->tls->certs_pem, certs);
  EXPECT_EQ(s->tls->key_pem, pkcs1);
}

TEST_F(TlsSettings, AcceptsAPkcs8KeyByAbsolutePath) {
  auto cert = dir.write("cert.pem", certs);
  auto key = dir.write("key.pem", pkcs8);
  dir.write(config_file_name, "[global]\ntls = { certs = \"" + cert.string() + "\", key = \"" +
                                  key.string() + "\" }\n");
  auto s = load_settings();
  ASSERT_TRUE(s) << error_of(s);
  ASSERT_TRUE(s->tls);
  EXPECT_EQ(s->tls->key_pem, pkcs8);
}

TEST_F(TlsSettings, WithoutAFileRelativePathsStartAtTheWorkingDirectory) {
  dir.write("c.pem", certs);
  dir.write("k.pem", pkcs8);
  env.set("VDISKD_TLS", "{certs=\"c.pem\",key=\"k.pem\"}");
  auto s = load_settings();
  ASSERT_TRUE(s) << error_of(s);
  EXPECT_TRUE(s->tls);
}

TEST_F(TlsSettings, AMissingFileIsAnIoError) {
  dir.write("c.pem", certs);
  env.set("VDISKD_TLS", "{certs=\"c.pem\",key=\"absent.pem\"}");
  EXPECT_EQ(error_of(load_settings()), R"x(Io("No such file or directory", "tls.key"))x");
}

enum class Spoil { certs, key };
struct MalformedCase {
  std::string name;
  Spoil which;
  std::function<std::string(const std::string& certs, const std::string& key)> content;
};

class TlsMalformed : public TlsSettings, public ::testing::WithParamInterface<MalformedCase> {};

std::string replace_body_char(std::string pem) {
  pem[pem.find('\n') + 10] = '!';
  return pem;
}

TEST_P(TlsMalformed, IsABadType) {
  const auto& c = GetParam();
  std::string cert_text = c.which == Spoil::certs ? c.content(certs, pkcs1) : certs;
  std::string key_text = c.which == Spoil::key ? c.content(certs, pkcs1) : pkcs1;
  dir.write("cert.pem", cert_text);
  dir.write("key.pem", key_text);
  std::string path =
      dir.write(config_file_name, "[prod.tls]\ncerts = \"cert.pem\"\nkey = \"key.pem\"\n").string();
  std::string expected = c.which == Spoil::certs ? "a valid certificates file" : "a valid private key file";
  EXPECT_EQ(error_of(load_settings()), "BadType(\"production.tls\", \"" + expected +
                                           "\", \"malformed PEM file\", Some(\"" + path + "\"))");
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsMalformed,
    ::testing::Values(
        MalformedCase{"CertsNotPem", Spoil::certs, [](auto&, auto&) { return std::string("hello\n"); }},
        MalformedCase{"CertsEmpty", Spoil::certs, [](auto&, auto&) { return std::string(); }},
        MalformedCase{"CertsOnlyAKey", Spoil::certs, [](auto&, auto& key) { return key; }},
        MalformedCase{"CertsSecondSpoiled", Spoil::certs,
                      [](auto& certs, auto&) { return certs + replace_body_char(certs); }},
        MalformedCase{"KeyBodySpoiled", Spoil::key, [](auto&, auto& key) { return replace_body_char(key); }},
        MalformedCase{"KeyBlankFirstLine", Spoil::key, [](auto&, auto& key) { return "\n" + key; }},
        MalformedCase{"KeyIsACertificate", Spoil::key, [](auto& certs, auto&) { return certs; }},
        MalformedCase{"KeyOtherHeader", Spoil::key, [](auto&, auto& key) {
                        std::string k = key;
                        k.replace(0, k.find('\n'), "-----BEGIN EC PRIVATE KEY-----");
                        return k;
                      }}),
    [](const auto& info) { return info.param.name; });

TEST_F(TlsSettings, TrailingBlanksAfterTheKeyHeaderAreIgnored) {
  std::string key = pkcs8;
  key.insert(key.find('\n'), " \t ");
  dir.write("c.pem", certs);
  dir.write("k.pem", key);
  env.set("VDISKD_TLS", "{certs=\"c.pem\",key=\"k.pem\"}");
  auto s = load_settings();
  EXPECT_TRUE(s) << error_of(s);
}

}  // namespace
}  // namespace vdiskd::config
