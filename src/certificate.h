#pragma once
// The service's own certificate: `--make-certificate DIR` makes a self-signed one with its key for
// a new host, and `--fingerprint` tells the fingerprint of the configured one, which clients pin
// instead of trusting an authority.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vdiskd {

inline constexpr std::string_view certificate_file_name = "cert.pem";
inline constexpr std::string_view key_file_name = "key.pem";

// "SHA256:" and the 32 bytes of the SHA-256 digest of the first certificate's DER form, as
// upper-case hex pairs between colons: the text clients are given to pin.
std::expected<std::string, std::string> certificate_fingerprint(std::string_view pem);

// --make-certificate DIR: writes DIR/cert.pem and DIR/key.pem and prints the fingerprint (0), or
// says why not (1); an existing file of either name is left as it is and is an error.
int make_certificate_command(const std::string& folder);

// --fingerprint: the fingerprint of the certificate the configuration names (0), or the
// configuration error (1).
int fingerprint_command();

// The host's own files (posix_certificate_files.cpp, windows_certificate_files.cpp).
namespace certificate_files {

// The name of this host, as its resolver knows it; empty when it cannot be told.
std::string host_name();

// Creates `path`, which must not exist, with `bytes` in it, flushed to the disk. A secret file is
// readable by its owner alone from its creation on (POSIX: 0600; Windows: a protected DACL that
// grants LocalSystem and the Administrators group, nobody else); any other is readable by all.
// On failure nothing is left at `path` that this call made.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes, bool secret);

}  // namespace certificate_files

}  // namespace vdiskd
