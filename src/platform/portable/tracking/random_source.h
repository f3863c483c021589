#pragma once
// The one place change tracking takes random bytes from: session ids, fingerprint keys and the
// names of temporary files. A caller may hand in its own source (a test, one that fails).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "platform/portable/fault.h"

namespace vdiskd::platform::portable {

// Fills `out` completely and answers true, or answers false.
using RandomSource = std::function<bool(std::span<std::byte>)>;

// OpenSSL's generator, seeded by the system.
bool system_random(std::span<std::byte> out);

// `out` filled from `source`, or Fault::no_randomness: a generator that fails is not asked again,
// since its failures (no entropy, a broken system source) do not pass by themselves.
std::expected<void, Error> random_bytes(const RandomSource& source, std::span<std::byte> out);

}  // namespace vdiskd::platform::portable
