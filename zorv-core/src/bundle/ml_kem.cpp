#include "bundle/ml_kem.hpp"

extern "C" {
int PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair_derand(uint8_t* pk, uint8_t* sk,
                                                      const uint8_t* coins);
int PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc_derand(uint8_t* ct, uint8_t* ss, const uint8_t* pk,
                                                  const uint8_t* coins);
int PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk);
}

namespace zorv::bundle {

namespace {

constexpr std::uint32_t kQ = 3329;

}  // namespace

MlKemKeyPair ml_kem_keypair_from_seed(std::span<const std::uint8_t, kMlKemSeedBytes> seed) {
  MlKemKeyPair pair;
  pair.encapsulation_key.resize(kMlKemEncapsKeyBytes);
  pair.decapsulation_key.resize(kMlKemDecapsKeyBytes);
  PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair_derand(pair.encapsulation_key.data(),
                                                    pair.decapsulation_key.data(), seed.data());
  return pair;
}

bool ml_kem_encaps_key_valid(std::span<const std::uint8_t> key) {
  if (key.size() != kMlKemEncapsKeyBytes) return false;
  // ByteDecode12 then ByteEncode12 is the identity exactly when every 12-bit coefficient of
  // the vector part (the first 1536 bytes) is below q.
  for (std::size_t i = 0; i + 3 <= 1536; i += 3) {
    const std::uint32_t a = key[i] | (static_cast<std::uint32_t>(key[i + 1] & 0x0F) << 8);
    const std::uint32_t b = (key[i + 1] >> 4) | (static_cast<std::uint32_t>(key[i + 2]) << 4);
    if (a >= kQ || b >= kQ) return false;
  }
  return true;
}

void ml_kem_encapsulate(std::span<const std::uint8_t> encaps_key, Bytes& ciphertext,
                        Key32& secret) {
  std::array<std::uint8_t, 32> coins{};
  random_bytes(coins);
  ciphertext.assign(kMlKemCiphertextBytes, 0);
  PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc_derand(ciphertext.data(), secret.data(), encaps_key.data(),
                                                coins.data());
  wipe(coins);
}

Key32 ml_kem_decapsulate(std::span<const std::uint8_t> ciphertext,
                         std::span<const std::uint8_t> decaps_key) {
  Key32 secret{};
  PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec(secret.data(), ciphertext.data(), decaps_key.data());
  return secret;
}

}  // namespace zorv::bundle
