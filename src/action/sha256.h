// SHA-256 of the files an examiner records, by libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace walscope {

struct Sha256Digest {
  uint8_t bytes[32] = {};
};

struct Sha256Context;  // libcrypto's digest context
struct Sha256ContextFree {
  void operator()(Sha256Context* context) const;
};

struct Sha256 {
  std::unique_ptr<Sha256Context, Sha256ContextFree> context;
};

// Starts a new digest (the context is made once and reused). False when
// libcrypto could not have the memory it needs.
bool sha256_start(Sha256& hash);
bool sha256_add(Sha256& hash, const void* data, size_t size);
bool sha256_finish(Sha256& hash, Sha256Digest& digest);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

}  // namespace walscope
