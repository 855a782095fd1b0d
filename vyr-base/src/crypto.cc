/*
 * Hashing, HMAC, HKDF, constant-time comparison, operating-system randomness, base64 and wiping of
 * secrets, built on nettle, with libsodium used for zeroing. Sha256 and HmacSha256 keep a nettle
 * context in their own raw storage and cast it back on every call, so data can be streamed in
 * through update and the digest taken with finish. The one-shot sha256 and hmac_sha256 go through
 * these classes. Conditions that can't be recovered from end the process through fatal instead of
 * returning an error.
 */
#include "vyr/base/crypto.h"

#include <nettle/base64.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <sodium/utils.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "vyr/base/error.h"

namespace vyr::crypto {

// The raw context storage in Sha256 and HmacSha256 is reinterpreted as these nettle structs, so
// these asserts bound how large the structs can be.
static_assert(sizeof(sha256_ctx) <= 128);
static_assert(sizeof(hmac_sha256_ctx) <= 512);

Digest20 sha1(ByteView data) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data.size(), data.data());
  Digest20 out;
  sha1_digest(&ctx, out.size(), out.data());
  return out;
}

Digest32 sha256(ByteView data) { return Sha256().update(data).finish(); }

Digest64 sha512(ByteView data) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, data.size(), data.data());
  Digest64 out;
  sha512_digest(&ctx, out.size(), out.data());
  return out;
}

Sha256::Sha256() { sha256_init(reinterpret_cast<sha256_ctx*>(ctx_)); }

Sha256& Sha256::update(ByteView data) {
  sha256_update(reinterpret_cast<sha256_ctx*>(ctx_), data.size(), data.data());
  return *this;
}

Digest32 Sha256::finish() {
  Digest32 out;
  sha256_digest(reinterpret_cast<sha256_ctx*>(ctx_), out.size(), out.data());
  return out;
}

Digest20 hmac_sha1(ByteView key, ByteView data) {
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, key.size(), key.data());
  hmac_sha1_update(&ctx, data.size(), data.data());
  Digest20 out;
  hmac_sha1_digest(&ctx, out.size(), out.data());
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView data) { return HmacSha256(key).update(data).finish(); }

HmacSha256::HmacSha256(ByteView key) {
  hmac_sha256_set_key(reinterpret_cast<hmac_sha256_ctx*>(ctx_), key.size(), key.data());
}

HmacSha256& HmacSha256::update(ByteView data) {
  hmac_sha256_update(reinterpret_cast<hmac_sha256_ctx*>(ctx_), data.size(), data.data());
  return *this;
}

HmacSha256& HmacSha256::update_field(ByteView data) {
  // The 4-byte big-endian length keeps field boundaries inside the MAC: ("ab","c") and ("a","bc")
  // feed different bytes.
  update(u32_be(static_cast<std::uint32_t>(data.size())));
  return update(data);
}

Digest32 HmacSha256::finish() {
  Digest32 out;
  hmac_sha256_digest(reinterpret_cast<hmac_sha256_ctx*>(ctx_), out.size(), out.data());
  // The context holds key-derived state, so it is zeroed once the tag has been taken.
  wipe({ctx_, sizeof ctx_});
  return out;
}

Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // HKDF's expand step counts blocks in one byte, so at most 255 blocks of 32 bytes (8160 bytes)
  // can be derived.
  if (length > 255 * SHA256_DIGEST_SIZE) fatal("hkdf_sha256: output length above 255 * 32");
  hmac_sha256_ctx ctx;
  std::uint8_t prk[SHA256_DIGEST_SIZE];
  // HMAC pads its key with zeros, so an empty salt equals HashLen zero bytes.
  hmac_sha256_set_key(&ctx, salt.size(), salt.data());
  // The casts adapt nettle's typed HMAC functions to the generic callbacks that hkdf_extract and
  // hkdf_expand take. The pseudorandom key from extraction then becomes the HMAC key for
  // expansion.
  hkdf_extract(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
               ikm.size(), ikm.data(), prk);
  hmac_sha256_set_key(&ctx, sizeof prk, prk);
  Bytes out(length);
  hkdf_expand(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
              info.size(), info.data(), length, out.data());
  // Without these wipes, the pseudorandom key and the keyed context would stay in stack memory
  // after the return.
  wipe({prk, sizeof prk});
  wipe({reinterpret_cast<std::uint8_t*>(&ctx), sizeof ctx});
  return out;
}

bool ct_equal(ByteView a, ByteView b) {
  // Only the contents are compared in constant time, not the sizes. memeql_sec gives nonzero when
  // the contents match.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop goes on from done. An interrupted
    // call is retried, and any other failure aborts.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("operating system random source failed: " + IoError::last_os_error().message);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string base64_encode(ByteView data) {
  // The raw length includes padding: 1 input byte gives 4 characters, 3 bytes give 4, and 4 bytes
  // give 8.
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  if (!data.empty()) base64_encode_raw(out.data(), data.size(), data.data());
  return out;
}

// sodium_memzero is not dropped by the optimizer the way a plain memset of a dead buffer may be.
void wipe(std::span<std::uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

}  // namespace vyr::crypto
