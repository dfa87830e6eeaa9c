/*
 * Hashes data of any length piecewise through libcrypto: one start, any number of adds, then
 * finish, which yields the digest. The public context type is opaque, so OpenSSL's own type stays
 * inside this code and is reached by casts.
 */
#include "action/sha256.h"

#include <openssl/evp.h>

namespace walscope {

void Sha256ContextFree::operator()(Sha256Context* context) const {
  EVP_MD_CTX_free(reinterpret_cast<EVP_MD_CTX*>(context));
}

namespace {

EVP_MD_CTX* evp(Sha256& hash) {
  return reinterpret_cast<EVP_MD_CTX*>(hash.context.get());
}

}  // namespace

bool sha256_start(Sha256& hash) {
  if (!hash.context) hash.context.reset(reinterpret_cast<Sha256Context*>(EVP_MD_CTX_new()));
  return hash.context && EVP_DigestInit_ex(evp(hash), EVP_sha256(), nullptr) == 1;
}

// Needs a started hash: the context is null until the first start.
bool sha256_add(Sha256& hash, const void* data, size_t size) {
  return EVP_DigestUpdate(evp(hash), data, size) == 1;
}

bool sha256_finish(Sha256& hash, Sha256Digest& digest) {
  unsigned int size = 0;
  return EVP_DigestFinal_ex(evp(hash), digest.bytes, &size) == 1 && size == sizeof digest.bytes;
}

std::string sha256_hex(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest.bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

}  // namespace walscope
