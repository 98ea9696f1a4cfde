#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bundle/crypto.hpp"

// ML-KEM-1024 (FIPS 203) over PQClean's clean implementation.
namespace zorv::bundle {

inline constexpr std::size_t kMlKemEncapsKeyBytes = 1568;
inline constexpr std::size_t kMlKemDecapsKeyBytes = 3168;
inline constexpr std::size_t kMlKemCiphertextBytes = 1568;
inline constexpr std::size_t kMlKemSeedBytes = 64;

struct MlKemKeyPair {
  Bytes encapsulation_key;  // 1568 bytes
  Bytes decapsulation_key;  // 3168 bytes, wiped on destruction
  ~MlKemKeyPair() { wipe(decapsulation_key); }
};

// The deterministic key generation: d = seed[0..32), z = seed[32..64).
MlKemKeyPair ml_kem_keypair_from_seed(std::span<const std::uint8_t, kMlKemSeedBytes> seed);
// FIPS 203's check of an encapsulation key: 1568 bytes that decode and encode to themselves.
bool ml_kem_encaps_key_valid(std::span<const std::uint8_t> key);
// Encapsulates with fresh randomness; the key must have passed the check above.
void ml_kem_encapsulate(std::span<const std::uint8_t> encaps_key, Bytes& ciphertext, Key32& secret);
// Implicit rejection: a wrong key yields another secret, never an error.
Key32 ml_kem_decapsulate(std::span<const std::uint8_t> ciphertext,
                         std::span<const std::uint8_t> decaps_key);

}  // namespace zorv::bundle
