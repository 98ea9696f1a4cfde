/*
 * Supplies the building blocks for sealed bundles: keys from a passphrase or from existing key
 * material, two authenticated ciphers, padding, and byte and hex conversions. Argon2 has its own
 * library, OpenSSL does HMAC, SHA-512 and AES, and libsodium does randomness, wiping and
 * XChaCha20. The functions share no state beyond libsodium's one-time setup; callers chain them.
 * Either cipher puts a 16-byte tag after the ciphertext, and opening reports failure as an empty
 * optional without a cause. Nonces come from the caller, who must not repeat one under the same
 * key.
 */
#include "bundle/crypto.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <memory>

namespace zorv::bundle {

namespace {

// The function-local static makes the first caller run the setup while concurrent callers wait.
// sodium_init returns 1 when the library is already set up, hence the test for `>= 0`.
void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  (void)ready;
}

// Lets a unique_ptr release the cipher context on every way out of the AES functions.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void wipe(std::span<std::uint8_t> secret) {
  ensure_sodium();
  // Unlike a plain memset of a buffer about to go out of use, this write is not optimized away.
  sodium_memzero(secret.data(), secret.size());
}

Result<Key32> argon2id_derive_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                  std::uint32_t memory_kib, std::uint32_t iterations,
                                  std::uint32_t parallelism) {
  if (passphrase.empty()) return fail(CoreError::config("Passphrase cannot be empty"));
  // Argon2 needs at least 8 KiB of memory per lane: with a parallelism of 4, 31 KiB is refused and
  // 32 KiB passes. The salt's length is left to the library, whose refusal surfaces below as a
  // failed KDF.
  if (parallelism < 1 || parallelism > 0xFFFFFF || iterations < 1 ||
      static_cast<std::uint64_t>(memory_kib) < 8ull * parallelism) {
    return fail(CoreError::config(std::string("Invalid Argon2id params: ") +
                                  argon2_error_message(iterations < 1 ? ARGON2_TIME_TOO_SMALL
                                                       : parallelism < 1 || parallelism > 0xFFFFFF
                                                           ? ARGON2_LANES_TOO_FEW
                                                           : ARGON2_MEMORY_TOO_LITTLE)));
  }
  Key32 key{};
  // Argon2 mixes the output length into its hash, so a different key size would change every byte
  // of the key, not merely cut or extend it.
  const int rc =
      argon2id_hash_raw(iterations, memory_kib, parallelism, passphrase.data(), passphrase.size(),
                        salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    return fail(CoreError::config(std::string("Argon2id KDF failed: ") + argon2_error_message(rc)));
  }
  return key;
}

std::array<std::uint8_t, 64> hkdf_sha512_extract(std::span<const std::uint8_t> salt,
                                                 std::span<const std::uint8_t> ikm) {
  // HKDF-Extract is HMAC(salt, ikm).
  std::array<std::uint8_t, 64> prk{};
  std::size_t len = prk.size();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array because the OpenSSL parameter takes a non-const pointer; the size 0 passed
  // with it means the string's length is measured.
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, salt.data(), salt.size(), params);
  EVP_MAC_update(ctx, ikm.data(), ikm.size());
  EVP_MAC_final(ctx, prk.data(), &len, prk.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return prk;
}

// Different `info` strings yield independent keys from one `prk`. A single block is enough because
// 32 bytes fit in the 64 of SHA-512; a longer output would need further blocks chained with
// counters 2, 3 and so on.
Key32 hkdf_sha512_expand32(std::span<const std::uint8_t, 64> prk, std::string_view info) {
  // One block of HKDF-Expand: T(1) = HMAC(PRK, info || 0x01), of which 32 bytes are kept.
  std::array<std::uint8_t, 64> t{};
  std::size_t len = t.size();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, prk.data(), prk.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(info.data()), info.size());
  const unsigned char counter = 1;
  EVP_MAC_update(ctx, &counter, 1);
  EVP_MAC_final(ctx, t.data(), &len, t.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  Key32 out{};
  std::memcpy(out.data(), t.data(), out.size());
  // The block holds a copy of the key plus 32 unused bytes derived with it, so it is cleared
  // before the stack is reused.
  wipe(t);
  return out;
}

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512(), nullptr);
  return out;
}

// `aad` is authenticated but not part of the output, so the opener must supply the same bytes
// again. The result is 16 bytes longer than the input: 100 bytes become 116.
Result<Bytes> xchacha_seal(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t, 24> nonce, const Key32& key) {
  ensure_sodium();
  Bytes out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                                 aad.data(), aad.size(), nullptr, nonce.data(),
                                                 key.data()) != 0) {
    return fail(CoreError::config("XChaCha20-Poly1305 encryption error"));
  }
  out.resize(len);
  return out;
}

std::optional<Bytes> xchacha_open(std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t> aad,
                                  std::span<const std::uint8_t, 24> nonce, const Key32& key) {
  ensure_sodium();
  // Anything shorter than the tag must stop here, because the unsigned subtraction below would
  // wrap to a huge size.
  if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
  Bytes out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  // A wrong key, a wrong nonce, different `aad` and altered data all fail the tag check and look
  // the same to the caller.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                 sealed.size(), aad.data(), aad.size(),
                                                 nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

Result<Bytes> aes256gcm_seal(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t, 12> nonce, const Key32& key) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + 16);
  int len = 0;
  int total = 0;
  // The chain keeps the order GCM requires and stops at the first failure: key and nonce,
  // associated data (marked by the null output), plaintext, final step, tag. The tag exists only
  // after the final step, which adds no bytes in this mode. For 100 bytes of plaintext, the
  // ciphertext fills positions 0 to 99 and the tag 100 to 115. The 12-byte nonce is OpenSSL's
  // default for GCM, so no length is set.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(),
                        static_cast<int>(plain.size())) &&
      (total = len, EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len)) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + total + len);
  if (!ok || plain.size() > static_cast<std::size_t>(INT32_MAX)) {
    return fail(CoreError::config("AES-256-GCM encryption error"));
  }
  return out;
}

std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t> sealed,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t, 12> nonce, const Key32& key) {
  // Exactly 16 bytes is valid, being the tag of an empty plaintext. The upper bound exists because
  // OpenSSL takes lengths as int.
  if (sealed.size() < 16 || sealed.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const std::size_t body = sealed.size() - 16;
  Bytes out(body);
  // Copied because the call that sets the tag wants a writable pointer.
  Bytes tag(sealed.end() - 16, sealed.end());
  int len = 0;
  // The expected tag must be set before the final step, which does the comparison. Decrypted bytes
  // reach `out` before that check, so `out` may be returned only once the whole chain has
  // succeeded.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) > 0;
  if (!ok) return std::nullopt;
  return out;
}

Bytes pad_bundle_payload(std::span<const std::uint8_t> payload) {
  const std::size_t need = payload.size() + 8;
  // Rounds up to whole blocks, so the sealed size reveals the payload's length only roughly. If
  // the block were 4096 bytes, a payload of 4088 would fill one with its 8-byte length and 4089
  // would take two. An empty payload still takes one.
  const std::size_t size = (need + kPadBlock - 1) / kPadBlock * kPadBlock;
  Bytes out(size, 0);
  const std::uint64_t len = payload.size();
  // The length is written lowest byte first whatever the machine's byte order, matching
  // `get_u64le` in the unpadding.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(len >> (8 * i));
  if (!payload.empty()) std::memcpy(out.data() + 8, payload.data(), payload.size());
  return out;
}

Result<Bytes> unpad_bundle_payload(std::span<const std::uint8_t> padded) {
  if (padded.size() < 8) return fail(CoreError::config("Corrupt padded ZORV-VAULT v2 payload"));
  const std::uint64_t len = get_u64le(padded.data());
  // Comparing with the size less 8, instead of adding 8 to `len`, keeps a huge stored length from
  // wrapping past the check.
  if (len > padded.size() - 8) {
    return fail(CoreError::config("Invalid ZORV-VAULT v2 unpadded length"));
  }
  return Bytes(padded.begin() + 8, padded.begin() + 8 + static_cast<std::ptrdiff_t>(len));
}

// Lowest byte first: 0x1234 is appended as 0x34, 0x12.
void put_u16le(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The readers take a bare pointer and check nothing, so the caller must have made sure that 2, 4
// or 8 bytes are there, as the unpadding does.
std::uint16_t get_u16le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_u32le(const std::uint8_t* p) {
  std::uint32_t v = 0;
  // Runs from the highest byte down, so each shift makes room for the next lower one.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t get_u64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    // High half first: 0xAF gives 10 and 15, written "af".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::expected<Bytes, std::string> from_hex(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // All characters are checked before the count, so "abx" reports the 'x' at position 2 and not an
  // odd number of digits. The conversion below can then rely on valid digits. Empty text gives
  // empty bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      return std::unexpected("Invalid character '" + std::string(1, text[i]) + "' at position " +
                             std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The shift binds tighter than the `|`: "3f" becomes 3 * 16 + 15 = 63.
    out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  }
  return out;
}

}  // namespace zorv::bundle
