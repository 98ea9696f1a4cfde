#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "bundle/crypto.hpp"
#include "error/core_error.hpp"

// The seal around a bundle exported without a passphrase: the program's own keys, so every
// copy of the program opens it, and any change to the file is refused. It protects against
// damage and casual reading, not against someone who has the program.
namespace zorv::bundle {

inline constexpr std::array<std::uint8_t, 8> kSealMagic = {'Z',  'R',  'V',  0x9F,
                                                           0xC4, 0x7A, 0x1E, 0x03};
inline constexpr std::size_t kSealHeaderBytes = 77;
inline constexpr std::string_view kSealCorrupt =
    "This .zorv-bundle file is corrupted or modified and cannot be restored.";

struct SealSubkeys {
  Key32 permutation;
  Key32 feistel;
  Key32 inner;
  Key32 outer;
};
SealSubkeys derive_seal_v3_subkeys(std::span<const std::uint8_t, 32> salt);

struct SealPermutation {
  std::array<std::uint8_t, 256> forward;
  std::array<std::uint8_t, 256> inverse;
};
SealPermutation build_seal_permutation(const Key32& permutation_key);
Bytes seal_feistel_round(std::span<const std::uint8_t> half, std::uint8_t round,
                         const Key32& feistel_key, const std::array<std::uint8_t, 256>& forward);

Result<Bytes> seal_bundle_v3(std::span<const std::uint8_t> archive);
Result<Bytes> unseal_bundle_v3(std::span<const std::uint8_t> sealed);

}  // namespace zorv::bundle
