#pragma once
// Reads and checks the certificate chain and private key named in a `tls` table.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config_error.h"
#include "config/settings.h"

namespace vdiskd::config {

struct TlsFiles {
  std::filesystem::path certs;
  std::filesystem::path key;
  std::filesystem::path base_dir;           // relative paths are taken from here
  std::string qualified_name;               // "production.tls", for a malformed file
  std::optional<std::string> config_path;   // for BadType
};

std::expected<TlsConfig, ConfigError> load_tls_files(const TlsFiles& files);

}  // namespace vdiskd::config
