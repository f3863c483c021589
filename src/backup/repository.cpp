#include "backup/repository.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "backup/file_ops.h"

namespace vdiskd::backup {

namespace {

constexpr const char* config_format = "vdiskd-backup repository";
constexpr const char* index_format = "vdiskd-backup point";
constexpr int repository_version = 1;
constexpr const char* checksum_prefix = "\nchecksum ";

// A chunk file: magic, method (0 stored, 1 zstd), encrypted flag, two reserved bytes, the
// content's length (little-endian); then the payload, or with encryption a nonce, the
// encrypted payload and the tag. The header and the chunk's name are the cipher's additional
// data, so a chunk cannot pass for another.
constexpr std::array<char, 4> chunk_magic{'V', 'D', 'C', '1'};
constexpr std::size_t chunk_header_size = 16;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

std::atomic<unsigned> temporary_counter{0};

std::string system_error(const std::string& what, const std::filesystem::path& path, int error = errno) {
  return what + " " + shown(path) + ": " + std::strerror(error);
}

std::string temporary_name(const std::string& base) {
  return ".tmp-" + base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++temporary_counter);
}

std::array<unsigned char, 32> hmac(const std::string& key, std::span<const std::byte> data) {
  std::array<unsigned char, 32> out{};
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &length);
  return out;
}

std::array<unsigned char, 32> sha256(std::span<const std::byte> data) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string derived(const std::string& secret, const char* purpose) {
  const auto mac = hmac(secret, bytes_of(purpose));
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// The whole file in `content`, in one read of its size (chunks are read on every restore and
// check, into a buffer a thread keeps, so their bytes are not cleared before each read).
std::expected<void, Error> read_into(const std::filesystem::path& path, int missing_status, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error{missing_status, system_error("cannot read", path)});
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error{exit_data, system_error("cannot read", path)});
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < content.size()) {
    const ssize_t n = ::read(fd, content.data() + have, content.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error{exit_data, system_error("cannot read", path)});
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  content.resize(have);
  return {};
}

std::expected<std::string, Error> read_text(const std::filesystem::path& path, int missing_status) {
  std::string content;
  if (auto read = read_into(path, missing_status, content); !read) return std::unexpected(read.error());
  return content;
}

std::expected<std::string, Error> read_secret(const std::string& key_file) {
  auto text = read_text(key_file, exit_usage);
  if (!text) return std::unexpected(Error{exit_usage, "cannot read the key file " + key_file});
  std::string secret = std::move(*text);
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.size() < 16) return std::unexpected(Error{exit_usage, "the key file " + key_file + " holds less than 16 bytes"});
  return secret;
}

void put_le64(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint64_t get_le64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// AES-256-GCM over `in` with `aad`; encrypting appends the tag, decrypting checks it.
bool gcm(bool encrypt, const std::string& key, const unsigned char* nonce, std::span<const unsigned char> aad,
         std::span<const unsigned char> in, std::vector<unsigned char>& out) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1) return false;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, nonce, encrypt ? 1 : 0) != 1) return false;
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  std::size_t body = in.size();
  if (!encrypt) {
    if (body < tag_size) return false;
    body -= tag_size;
    std::vector<unsigned char> tag(in.begin() + static_cast<std::ptrdiff_t>(body), in.end());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) != 1) return false;
  }
  out.resize(body + tag_size);
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(body)) != 1) return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return false;
  out.resize(static_cast<std::size_t>(n + tail));
  if (encrypt) {
    unsigned char tag[tag_size];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag) != 1) return false;
    out.insert(out.end(), tag, tag + tag_size);
  }
  return true;
}

struct ZstdCompressor {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~ZstdCompressor() { ZSTD_freeCCtx(ctx); }
};
struct ZstdDecompressor {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~ZstdDecompressor() { ZSTD_freeDCtx(ctx); }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, Error> make_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(Error{exit_usage, system_error("cannot make the folder", folder)});
  return {};
}

}  // namespace

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string utc_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string shown(const std::filesystem::path& path) { return path.string(); }

std::expected<void, Error> write_all(int fd, std::span<const std::byte> content, std::uint64_t offset,
                                     const std::filesystem::path& path) {
  while (!content.empty()) {
    ssize_t n = file_ops().pwrite(fd, content.data(), content.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error{exit_usage, system_error("cannot write", path, n < 0 ? errno : ENOSPC)});
    content = content.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, Error> sync_folder(const std::filesystem::path& folder) {
  FdCloser fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(Error{exit_usage, system_error("cannot open the folder", folder)});
  if (file_ops().fsync(fd.fd) != 0) return std::unexpected(Error{exit_usage, system_error("cannot flush", folder)});
  return {};
}

namespace {

// The temporary file written, flushed and renamed to `path`; the folder is not flushed.
std::expected<void, Error> write_and_rename(const std::filesystem::path& path, std::span<const std::byte> content) {
  const std::filesystem::path temporary = path.parent_path() / temporary_name(path.filename().string());
  FdCloser fd{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (fd.fd < 0) return std::unexpected(Error{exit_usage, system_error("cannot create", temporary)});
  auto written = write_all(fd.fd, content, 0, temporary);
  if (written && file_ops().fsync(fd.fd) != 0) written = std::unexpected(Error{exit_usage, system_error("cannot flush", temporary)});
  if (written && file_ops().rename(temporary.c_str(), path.c_str()) != 0)
    written = std::unexpected(Error{exit_usage, system_error("cannot rename " + shown(temporary) + " to", path)});
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace

std::expected<void, Error> write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> content) {
  if (auto written = write_and_rename(path, content); !written) return written;
  return sync_folder(path.parent_path());
}

bool is_index_name(const std::string& file_name) {
  return file_name.ends_with(".index") && !file_name.starts_with(".");
}

std::expected<void, Error> Repository::init(const std::filesystem::path& path, const std::string& key_file,
                                            std::uint64_t chunk_size) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (!std::filesystem::is_directory(path, ec) || !std::filesystem::is_empty(path, ec))
      return std::unexpected(Error{exit_usage, shown(path) + " exists and is not an empty folder"});
  }
  nlohmann::json config{{"format", config_format},   {"version", repository_version},
                        {"chunk_size", chunk_size}, {"compression", "zstd"},
                        {"zstd_level", default_zstd_level}, {"encryption", nullptr}};
  if (!key_file.empty()) {
    if (!std::filesystem::exists(key_file, ec)) {
      unsigned char key[32];
      if (RAND_bytes(key, sizeof key) != 1) return std::unexpected(Error{exit_usage, "no random bytes for a key"});
      const std::string text = hex(key) + "\n";
      FdCloser fd{::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
      if (fd.fd < 0) return std::unexpected(Error{exit_usage, system_error("cannot create the key file", key_file)});
      if (auto w = write_all(fd.fd, bytes_of(text), 0, key_file); !w) return std::unexpected(Error{exit_usage, w.error().text});
      if (file_ops().fsync(fd.fd) != 0) return std::unexpected(Error{exit_usage, system_error("cannot flush", key_file)});
    }
    auto secret = read_secret(key_file);
    if (!secret) return std::unexpected(secret.error());
    const std::string check = derived(*secret, "vdiskd-backup key check");
    config["encryption"] = "aes-256-gcm";
    config["key_check"] = hex(std::span(reinterpret_cast<const unsigned char*>(check.data()), check.size()));
  }
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(Error{exit_usage, "cannot make " + shown(path) + ": " + ec.message()});
  for (const char* folder : {"chunks", "points"})
    if (auto made = make_folder(path / folder); !made) return std::unexpected(Error{exit_usage, made.error().text});
  {
    FdCloser fd{::open((path / "lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
    if (fd.fd < 0) return std::unexpected(Error{exit_usage, system_error("cannot create", path / "lock")});
  }
  const std::string text = config.dump(2) + "\n";
  if (auto written = write_file_atomically(path / "config", bytes_of(text)); !written)
    return std::unexpected(Error{exit_usage, written.error().text});
  if (path.has_parent_path()) (void)sync_folder(path.parent_path());
  return {};
}

std::expected<std::unique_ptr<Repository>, Error> Repository::open(const std::filesystem::path& path,
                                                                   const std::string& key_file) {
  const std::string refused = shown(path) + " is not a vdiskd-backup repository (vdiskd-backup init makes one)";
  std::error_code ec;
  if (!std::filesystem::is_directory(path / "chunks", ec) || !std::filesystem::is_directory(path / "points", ec))
    return std::unexpected(Error{exit_usage, refused});
  auto text = read_text(path / "config", exit_usage);
  if (!text) return std::unexpected(Error{exit_usage, refused});
  std::unique_ptr<Repository> repo(new Repository());
  repo->path_ = path;
  try {
    const auto config = nlohmann::json::parse(*text);
    if (config.at("format") != config_format) return std::unexpected(Error{exit_usage, refused});
    if (config.at("version") != repository_version)
      return std::unexpected(Error{exit_usage, shown(path / "config") + ": repository version " +
                                                   config.at("version").dump() + " is not one this program reads"});
    repo->config_.chunk_size = config.at("chunk_size").get<std::uint64_t>();
    repo->config_.zstd_level = config.at("zstd_level").get<int>();
    repo->config_.encrypted = !config.at("encryption").is_null();
    if (repo->config_.encrypted) repo->config_.key_check = config.at("key_check").get<std::string>();
  } catch (const std::exception& e) {
    return std::unexpected(Error{exit_usage, shown(path / "config") + " is damaged: " + e.what()});
  }
  if (repo->config_.chunk_size < 4096 || repo->config_.chunk_size > (64u << 20))
    return std::unexpected(Error{exit_usage, shown(path / "config") + " names a chunk size out of range"});
  if (repo->config_.encrypted) {
    if (key_file.empty())
      return std::unexpected(Error{exit_usage, shown(path) + " is encrypted: give its key with --encrypt KEYFILE"});
    auto secret = read_secret(key_file);
    if (!secret) return std::unexpected(secret.error());
    const std::string check = derived(*secret, "vdiskd-backup key check");
    if (hex(std::span(reinterpret_cast<const unsigned char*>(check.data()), check.size())) != repo->config_.key_check)
      return std::unexpected(Error{exit_usage, "the key in " + key_file + " is not the key of " + shown(path)});
    repo->name_key_ = derived(*secret, "vdiskd-backup chunk names");
    repo->content_key_ = derived(*secret, "vdiskd-backup chunk content");
    repo->index_key_ = derived(*secret, "vdiskd-backup index checksum");
  }
  return repo;
}

Repository::~Repository() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<void, Error> Repository::lock(LockKind kind) {
  if (lock_fd_ < 0) {
    const auto file = path_ / "lock";
    lock_fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) return std::unexpected(Error{exit_usage, system_error("cannot open", file)});
  }
  if (::flock(lock_fd_, (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(Error{exit_usage, shown(path_) + " is in use by another run (" +
                                                   (kind == LockKind::shared ? "a prune" : "a backup or a prune") +
                                                   "); try again when it has ended"});
    return std::unexpected(Error{exit_usage, system_error("cannot lock", path_ / "lock")});
  }
  return {};
}

std::string Repository::chunk_name(std::span<const std::byte> content) const {
  return hex(config_.encrypted ? hmac(name_key_, content) : sha256(content));
}

std::filesystem::path Repository::chunk_path(const std::string& name) const {
  return path_ / "chunks" / name.substr(0, 2) / name.substr(2, 2) / name;
}

std::expected<std::uint64_t, Error> Repository::store_chunk(const std::string& name, std::span<const std::byte> content) {
  const auto file = chunk_path(name);
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return 0;
  const std::string outer = file.parent_path().parent_path().string(), inner = file.parent_path().string();
  bool known = false;
  {
    std::lock_guard lock(folders_mutex_);
    known = made_folders_.contains(inner);
  }
  if (!known) {
    if (auto made = make_folder(outer); !made) return std::unexpected(made.error());
    if (auto made = make_folder(inner); !made) return std::unexpected(made.error());
    std::lock_guard lock(folders_mutex_);
    if (made_folders_.insert(inner).second) {
      touched_folders_.insert(outer);
      touched_folders_.insert((path_ / "chunks").string());
    }
  }

  // The header, then the content compressed in place behind it (or as it is, when it does not
  // compress), then sealed when the repository is encrypted.
  thread_local ZstdCompressor compressor;
  thread_local std::vector<unsigned char> out;  // kept by the thread: cleared once, not per chunk
  out.resize(chunk_header_size + ZSTD_compressBound(content.size()));
  std::memset(out.data(), 0, chunk_header_size);
  unsigned char* header = out.data();
  std::memcpy(header, chunk_magic.data(), 4);
  std::size_t packed = ZSTD_compressCCtx(compressor.ctx, out.data() + chunk_header_size, out.size() - chunk_header_size,
                                         content.data(), content.size(), config_.zstd_level);
  if (ZSTD_isError(packed) || packed >= content.size()) {
    std::memcpy(out.data() + chunk_header_size, content.data(), content.size());
    packed = content.size();
  } else {
    header[4] = 1;
  }
  header[5] = config_.encrypted ? 1 : 0;
  put_le64(header + 8, content.size());
  std::span<const unsigned char> file_bytes(out.data(), chunk_header_size + packed);
  std::vector<unsigned char> sealed_file;
  if (config_.encrypted) {
    unsigned char nonce[nonce_size];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::unexpected(Error{exit_data, "no random bytes for a nonce"});
    std::vector<unsigned char> aad(out.begin(), out.begin() + chunk_header_size);
    aad.insert(aad.end(), name.begin(), name.end());
    std::vector<unsigned char> sealed;
    if (!gcm(true, content_key_, nonce, aad, file_bytes.subspan(chunk_header_size), sealed))
      return std::unexpected(Error{exit_data, "cannot encrypt a chunk"});
    sealed_file.assign(out.begin(), out.begin() + chunk_header_size);
    sealed_file.insert(sealed_file.end(), nonce, nonce + nonce_size);
    sealed_file.insert(sealed_file.end(), sealed.begin(), sealed.end());
    file_bytes = sealed_file;
  }
  if (auto written = write_and_rename(file, std::as_bytes(file_bytes)); !written) return std::unexpected(written.error());
  {
    std::lock_guard lock(folders_mutex_);
    touched_folders_.insert(inner);
  }
  return file_bytes.size();
}

std::expected<void, Error> Repository::flush_chunk_folders() {
  std::set<std::string> folders;
  {
    std::lock_guard lock(folders_mutex_);
    folders.swap(touched_folders_);
  }
  for (const auto& folder : folders)
    if (auto synced = sync_folder(folder); !synced) return synced;
  return {};
}

std::expected<std::vector<std::byte>, Error> Repository::load_chunk(const std::string& name, std::uint64_t size) const {
  const auto file = chunk_path(name);
  thread_local std::string buffer;
  std::string* text = &buffer;
  if (auto read = read_into(file, exit_data, buffer); !read)
    return std::unexpected(Error{exit_data, "chunk " + shown(file) + " is missing or unreadable"});
  auto damaged = [&](const std::string& why) {
    return std::unexpected(Error{exit_data, "chunk " + shown(file) + " is damaged: " + why});
  };
  const auto* data = reinterpret_cast<const unsigned char*>(text->data());
  if (text->size() < chunk_header_size || std::memcmp(data, chunk_magic.data(), 4) != 0) return damaged("no chunk header");
  const unsigned method = data[4];
  const bool encrypted = data[5] != 0;
  const std::uint64_t length = get_le64(data + 8);
  if (method > 1 || encrypted != config_.encrypted || length != size)
    return damaged("its header does not match the chunk it should be");
  std::span<const unsigned char> payload(data + chunk_header_size, text->size() - chunk_header_size);
  std::vector<unsigned char> opened;
  if (encrypted) {
    if (payload.size() < nonce_size + tag_size) return damaged("it is cut short");
    std::vector<unsigned char> aad(data, data + chunk_header_size);
    aad.insert(aad.end(), name.begin(), name.end());
    if (!gcm(false, content_key_, payload.data(), aad, payload.subspan(nonce_size), opened))
      return damaged("it does not decrypt with the repository's key");
    payload = opened;
  }
  std::vector<std::byte> content(size);
  if (method == 1) {
    thread_local ZstdDecompressor decompressor;
    std::size_t n = ZSTD_decompressDCtx(decompressor.ctx, content.data(), content.size(), payload.data(), payload.size());
    if (ZSTD_isError(n) || n != size) return damaged("it does not decompress");
  } else {
    if (payload.size() != size) return damaged("it holds " + std::to_string(payload.size()) + " bytes, not " + std::to_string(size));
    std::memcpy(content.data(), payload.data(), payload.size());
  }
  if (chunk_name(content) != name) return damaged("its content does not match its name");
  return content;
}

std::filesystem::path Repository::index_path(const std::string& id) const { return path_ / "points" / (id + ".index"); }

std::string Repository::index_checksum(const std::string& text) const {
  return hex(config_.encrypted ? hmac(index_key_, bytes_of(text)) : sha256(bytes_of(text)));
}

std::expected<void, Error> Repository::write_index(const Point& point) {
  nlohmann::json chunks = nlohmann::json::array();
  for (const auto& name : point.chunks) chunks.push_back(name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name));
  const nlohmann::json index{{"format", index_format},
                             {"version", repository_version},
                             {"id", point.id},
                             {"time", point.time},
                             {"written", point.written},
                             {"disk", point.disk},
                             {"virtual_size", point.virtual_size},
                             {"chunk_size", point.chunk_size},
                             {"tracking_id", point.tracking_id},
                             {"kind", point.kind},
                             {"previous", point.previous},
                             {"changed_bytes", point.changed_bytes},
                             {"stored_bytes", point.stored_bytes},
                             {"chunks", chunks}};
  const std::string text = index.dump();
  const std::string file = text + checksum_prefix + index_checksum(text) + "\n";
  return write_file_atomically(index_path(point.id), bytes_of(file));
}

std::expected<Point, Error> Repository::read_index(const std::filesystem::path& file) const {
  auto text = read_text(file, exit_data);
  if (!text) return std::unexpected(text.error());
  auto damaged = [&](const std::string& why) {
    return std::unexpected(Error{exit_data, "index " + shown(file) + " is damaged: " + why});
  };
  const auto at = text->rfind(checksum_prefix);
  if (at == std::string::npos || !text->ends_with("\n")) return damaged("it has no checksum line");
  const std::string body = text->substr(0, at);
  const std::string sum = text->substr(at + std::strlen(checksum_prefix), text->size() - at - std::strlen(checksum_prefix) - 1);
  if (sum != index_checksum(body)) return damaged("its checksum does not match its content");
  Point point;
  try {
    const auto index = nlohmann::json::parse(body);
    if (index.at("format") != index_format || index.at("version") != repository_version) return damaged("unknown format");
    point.id = index.at("id").get<std::string>();
    point.time = index.at("time").get<std::int64_t>();
    point.written = index.at("written").get<std::int64_t>();
    point.disk = index.at("disk").get<std::string>();
    point.virtual_size = index.at("virtual_size").get<std::uint64_t>();
    point.chunk_size = index.at("chunk_size").get<std::uint64_t>();
    point.tracking_id = index.at("tracking_id").get<std::string>();
    point.kind = index.at("kind").get<std::string>();
    point.previous = index.at("previous").get<std::string>();
    point.changed_bytes = index.at("changed_bytes").get<std::uint64_t>();
    point.stored_bytes = index.at("stored_bytes").get<std::uint64_t>();
    const auto& chunks = index.at("chunks");
    point.chunks.reserve(chunks.size());
    for (const auto& c : chunks) point.chunks.push_back(c.is_null() ? std::string() : c.get<std::string>());
  } catch (const std::exception& e) {
    return damaged(e.what());
  }
  if (point.chunk_size != config_.chunk_size || point.chunk_size == 0 ||
      point.chunks.size() != (point.virtual_size + point.chunk_size - 1) / point.chunk_size)
    return damaged("its chunk list does not fit the disk's size");
  for (const auto& name : point.chunks)
    if (!name.empty() && (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string::npos))
      return damaged("it names a chunk that cannot be one: " + name);
  if (file.filename() != point.id + ".index") return damaged("it is the index of point " + point.id);
  return point;
}

std::expected<std::vector<std::filesystem::path>, Error> Repository::index_files() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path_ / "points", ec), end; !ec && it != end; it.increment(ec))
    if (is_index_name(it->path().filename().string())) files.push_back(it->path());
  if (ec) return std::unexpected(Error{exit_data, "cannot list " + shown(path_ / "points") + ": " + ec.message()});
  std::sort(files.begin(), files.end());
  return files;
}

std::expected<std::vector<Point>, Error> Repository::points(std::vector<Error>* damaged) const {
  auto files = index_files();
  if (!files) return std::unexpected(files.error());
  std::vector<Point> points;
  for (const auto& file : *files) {
    auto point = read_index(file);
    if (point) points.push_back(std::move(*point));
    else if (damaged) damaged->push_back(point.error());
  }
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.time != b.time ? a.time > b.time : a.written != b.written ? a.written > b.written : a.id > b.id;
  });
  return points;
}

std::expected<void, Error> Repository::remove_index(const std::string& id) {
  const auto file = index_path(id);
  if (file_ops().unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(Error{exit_usage, system_error("cannot remove", file)});
  return {};
}

std::string Repository::new_point_id(std::int64_t time) {
  unsigned char random[4];
  if (RAND_bytes(random, sizeof random) != 1) std::memset(random, 0, sizeof random);
  std::string text = utc_text(time);
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
  return text + "-" + hex(random);
}

}  // namespace vdiskd::backup
