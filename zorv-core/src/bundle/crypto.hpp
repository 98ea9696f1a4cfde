#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"

// The standard primitives the vault and the seal combine: secure randomness, Argon2id,
// HKDF-SHA512, SHA-512, XChaCha20-Poly1305 and AES-256-GCM, plus the shared padding.
namespace zorv::bundle {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// Fills `out` from the operating system's secure generator.
void random_bytes(std::span<std::uint8_t> out);

// Overwrites secrets before their memory is given back.
void wipe(std::span<std::uint8_t> secret);

// Argon2id version 0x13, 32-byte output. Errors: "Passphrase cannot be empty",
// "Invalid Argon2id params: {}", "Argon2id KDF failed: {}".
Result<Key32> argon2id_derive_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                  std::uint32_t memory_kib, std::uint32_t iterations,
                                  std::uint32_t parallelism);

// HKDF-Extract with SHA-512 (64-byte PRK) and HKDF-Expand of `length` bytes.
std::array<std::uint8_t, 64> hkdf_sha512_extract(std::span<const std::uint8_t> salt,
                                                 std::span<const std::uint8_t> ikm);
Key32 hkdf_sha512_expand32(std::span<const std::uint8_t, 64> prk, std::string_view info);

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data);

// AEADs with the 16-byte tag appended. Sealing fails only on a library fault (its text);
// opening returns nullopt on any authentication failure.
Result<Bytes> xchacha_seal(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t, 24> nonce, const Key32& key);
std::optional<Bytes> xchacha_open(std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t> aad,
                                  std::span<const std::uint8_t, 24> nonce, const Key32& key);
Result<Bytes> aes256gcm_seal(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t, 12> nonce, const Key32& key);
std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t> sealed,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t, 12> nonce, const Key32& key);

// Length-prefixed payload, zero-filled up to the next multiple of 65536 bytes.
inline constexpr std::size_t kPadBlock = 65536;
Bytes pad_bundle_payload(std::span<const std::uint8_t> payload);
// "Corrupt padded ZORV-VAULT v2 payload" below 8 bytes; "Invalid ZORV-VAULT v2 unpadded
// length" when the length field reaches past the end.
Result<Bytes> unpad_bundle_payload(std::span<const std::uint8_t> padded);

void put_u16le(Bytes& out, std::uint16_t v);
void put_u32le(Bytes& out, std::uint32_t v);
std::uint16_t get_u16le(const std::uint8_t* p);
std::uint32_t get_u32le(const std::uint8_t* p);
std::uint64_t get_u64le(const std::uint8_t* p);

std::string to_hex(std::span<const std::uint8_t> bytes);
// Lower- or upper-case digits, even length; the error text names the fault.
std::expected<Bytes, std::string> from_hex(std::string_view text);

}  // namespace zorv::bundle
