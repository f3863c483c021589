/*
 * Fills byte spans with random data: random_bytes turns a source's true or false into an Error,
 * and system_random is one such source, backed by OpenSSL.
 */
#include "platform/portable/tracking/random_source.h"

#include <openssl/rand.h>

#include <climits>


namespace vdiskd::platform::portable {

bool system_random(std::span<std::byte> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a larger span goes in pieces.
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

std::expected<void, Error> random_bytes(const RandomSource& source, std::span<std::byte> out) {
  if (!source || !source(out)) return fail(Fault::no_randomness);
  return {};
}

}  // namespace vdiskd::platform::portable
