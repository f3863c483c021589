#include <gtest/gtest.h>

#include "config/config_error.h"

namespace vdiskd::config {
namespace {

struct FormCase {
  ConfigError error;
  std::string form;
};

class DebugForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(DebugForm, Reads) { EXPECT_EQ(debug_form(GetParam().error), GetParam().form); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, DebugForm,
    ::testing::Values(
        FormCase{NotFound{}, "NotFound"}, FormCase{IoError{}, "IoError"},
        FormCase{Io{"No such file or directory", "tls.certs"},
                 R"(Io("No such file or directory", "tls.certs"))"},
        FormCase{BadFilePath{"a\\b", "no parent"}, R"(BadFilePath("a\\b", "no parent"))"},
        FormCase{BadEnv{"Development"}, R"(BadEnv("Development"))"},
        FormCase{BadEntry{"test", "/w/vdiskd.toml"}, R"(BadEntry("test", "/w/vdiskd.toml"))"},
        FormCase{BadType{"production.auth_key", "a string", "integer", std::nullopt},
                 R"(BadType("production.auth_key", "a string", "integer", None))"},
        FormCase{BadType{"production.auth_key", "a string", "integer", "C:\\VMs\\vdiskd.toml"},
                 R"(BadType("production.auth_key", "a string", "integer", Some("C:\\VMs\\vdiskd.toml")))"},
        FormCase{ParseError{"a = \"\n", "/w/vdiskd.toml", "bad", std::pair<std::size_t, std::size_t>{0, 4}},
                 R"(ParseError("a = \"\n", "/w/vdiskd.toml", "bad", Some((0, 4))))"},
        FormCase{ParseError{"", "p", "d", std::nullopt}, R"(ParseError("", "p", "d", None))"},
        FormCase{BadEnvVal{"auth_key", "a,b", "unexpected ','"},
                 R"(BadEnvVal("auth_key", "a,b", "unexpected ','"))"},
        FormCase{UnknownKey{"production.tls.ca"}, R"(UnknownKey("production.tls.ca"))"},
        FormCase{Missing{"auth_key"}, R"(Missing("auth_key"))"}));

}  // namespace
}  // namespace vdiskd::config
