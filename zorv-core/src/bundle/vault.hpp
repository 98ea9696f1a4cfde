#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bundle/crypto.hpp"
#include "error/core_error.hpp"

// The passphrase vault around a bundle archive: v2 (written and read), with an optional
// ML-KEM-1024 second factor kept in a `.zorv-pqkey` file, and the legacy v1 (read only).
namespace zorv::bundle {

inline constexpr std::string_view kVaultV2Magic = "ZORVENC2";
inline constexpr std::string_view kVaultV1Magic = "ZORVENC1";
inline constexpr std::uint32_t kVaultMemoryKib = 65536;
inline constexpr std::uint32_t kVaultIterations = 4;
inline constexpr std::uint32_t kVaultLanes = 4;
inline constexpr std::size_t kVaultHeaderBytes = 91;

inline constexpr std::string_view kVaultWriterSuitePq =
    "ZORV-VAULT-v2 (Argon2id-64MiB + ML-KEM-1024 + HKDF-SHA512 + XChaCha20-Poly1305 + "
    "AES-256-GCM)";
inline constexpr std::string_view kVaultWriterSuite =
    "ZORV-VAULT-v2 (Argon2id-64MiB + HKDF-SHA512 + XChaCha20-Poly1305 + AES-256-GCM)";
inline constexpr std::string_view kVaultReaderSuitePq =
    "ZORV-VAULT-v2 (ML-KEM-1024 + XChaCha20-Poly1305 + AES-256-GCM)";
inline constexpr std::string_view kVaultReaderSuite =
    "ZORV-VAULT-v2 (XChaCha20-Poly1305 + AES-256-GCM)";
inline constexpr std::string_view kVaultV1Suite = "ZORV-VAULT-v1 (Argon2id + XChaCha20-Poly1305)";

struct PqKeyfile {
  std::string format;
  std::string algorithm;
  std::string created_at;
  std::string encapsulation_key_hex;
  std::string decapsulation_seed_hex;
};
// Pretty JSON, keys in field order, one final line feed.
std::string encode_pq_keyfile(const PqKeyfile& file);
Result<PqKeyfile> decode_pq_keyfile(std::string_view text);
// A new key pair from a fresh seed, written to `path` readable by its owner only.
Status write_new_pq_keyfile(const std::filesystem::path& path);

struct LayerKeys {
  Key32 inner;
  Key32 outer;
};
LayerKeys derive_vault_v2_layer_keys(const Key32& passphrase_key,
                                     const std::optional<Key32>& shared_secret,
                                     std::span<const std::uint8_t, 32> salt);

struct VaultSealed {
  Bytes envelope;
  std::string cipher_suite;
  std::optional<std::string> pq_keyfile_path;
};
// The second factor is used exactly when `keyfile` is given: an existing regular file there is
// reused, otherwise a new key file is written there first.
Result<VaultSealed> vault_v2_encrypt(std::span<const std::uint8_t> archive,
                                     std::string_view passphrase,
                                     const std::optional<std::filesystem::path>& keyfile);

struct VaultOpened {
  Bytes archive;
  std::string cipher_suite;
};
Result<VaultOpened> vault_v2_decrypt(std::span<const std::uint8_t> envelope,
                                     const std::optional<std::string>& passphrase,
                                     const std::optional<std::filesystem::path>& keyfile);
Result<VaultOpened> vault_v1_decrypt(std::span<const std::uint8_t> envelope,
                                     const std::optional<std::string>& passphrase);

}  // namespace zorv::bundle
