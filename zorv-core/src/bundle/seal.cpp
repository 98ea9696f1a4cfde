#include "bundle/seal.hpp"

#include <cstring>

namespace zorv::bundle {

namespace {

// The seal's parameters, chosen once and fixed for ever: a bundle sealed under other values
// opens nowhere. The master value is the XOR of two tables, so it never sits whole in the
// binary's data.
constexpr std::array<std::uint8_t, 64> kMasterA = {
    0x16, 0x14, 0x34, 0x93, 0x14, 0xb6, 0x9e, 0x58, 0x0d, 0xcc, 0x33, 0x51, 0x95, 0xc7, 0x94, 0x96,
    0xb2, 0xac, 0x88, 0x3d, 0x21, 0x37, 0xe6, 0x90, 0x3b, 0x15, 0x3d, 0xaf, 0xf5, 0xb3, 0x1d, 0x56,
    0xfe, 0x74, 0x63, 0xee, 0x28, 0x74, 0x77, 0x4c, 0x06, 0x89, 0x6d, 0x88, 0x50, 0x8f, 0x63, 0x31,
    0xbf, 0x8e, 0x17, 0x6c, 0x55, 0x95, 0xf4, 0xe9, 0x9d, 0x66, 0xb4, 0x51, 0x25, 0xdd, 0x06, 0x3e};
constexpr std::array<std::uint8_t, 64> kMasterB = {
    0x97, 0xfb, 0x3c, 0xa0, 0x3d, 0x03, 0x7e, 0x17, 0x27, 0x6b, 0x8a, 0x06, 0xe3, 0xe3, 0xd5, 0xb2,
    0xdf, 0xa7, 0xe5, 0x5e, 0x28, 0xad, 0x32, 0xb4, 0xd5, 0x4a, 0x21, 0x80, 0x39, 0x94, 0xcd, 0xb6,
    0x16, 0x36, 0xdc, 0x06, 0x72, 0xcc, 0x45, 0xdb, 0x9b, 0xea, 0xcf, 0x46, 0x33, 0xa8, 0x87, 0x11,
    0xda, 0x69, 0xfc, 0x4f, 0xc5, 0xaf, 0x43, 0x51, 0x5d, 0x46, 0xbb, 0x2c, 0x35, 0x65, 0xd9, 0x95};
constexpr std::string_view kPermutationLabel = "ZORV-SEAL-v3-PERMUTATION";
constexpr std::string_view kFeistelLabel = "ZORV-SEAL-v3-FEISTEL";
constexpr std::string_view kInnerLabel = "ZORV-SEAL-v3-XCHACHA20POLY1305-INNER";
constexpr std::string_view kOuterLabel = "ZORV-SEAL-v3-AES256GCM-OUTER";
// The distance between the two bytes the round function mixes.
constexpr std::size_t kFeistelDistance = 777;
constexpr std::uint8_t kSealVersion = 1;

std::array<std::uint8_t, 64> master_value() {
  std::array<std::uint8_t, 64> m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = kMasterA[i] ^ kMasterB[i];
  return m;
}

CoreError corrupt() {
  return CoreError::config(std::string(kSealCorrupt));
}

void xor_into(Bytes& target, const Bytes& mask) {
  for (std::size_t i = 0; i < target.size(); ++i) target[i] ^= mask[i];
}

}  // namespace

SealSubkeys derive_seal_v3_subkeys(std::span<const std::uint8_t, 32> salt) {
  auto master = master_value();
  auto prk = hkdf_sha512_extract(salt, master);
  SealSubkeys keys{hkdf_sha512_expand32(prk, kPermutationLabel),
                   hkdf_sha512_expand32(prk, kFeistelLabel), hkdf_sha512_expand32(prk, kInnerLabel),
                   hkdf_sha512_expand32(prk, kOuterLabel)};
  wipe(master);
  wipe(prk);
  return keys;
}

SealPermutation build_seal_permutation(const Key32& permutation_key) {
  std::array<std::uint8_t, 512> stream{};
  std::array<std::uint8_t, 33> input{};
  std::memcpy(input.data(), permutation_key.data(), 32);
  for (std::uint8_t i = 0; i < 8; ++i) {
    input[32] = i;
    const auto digest = sha512(input);
    std::memcpy(stream.data() + 64 * i, digest.data(), 64);
  }
  SealPermutation p{};
  for (int k = 0; k < 256; ++k) p.forward[k] = static_cast<std::uint8_t>(k);
  std::size_t next = 0;
  for (int k = 255; k >= 1; --k) {
    const std::uint16_t v = get_u16le(stream.data() + 2 * next++);
    const int j = v % (k + 1);
    std::swap(p.forward[k], p.forward[j]);
  }
  for (int k = 0; k < 256; ++k) p.inverse[p.forward[k]] = static_cast<std::uint8_t>(k);
  return p;
}

Bytes seal_feistel_round(std::span<const std::uint8_t> half, std::uint8_t round,
                         const Key32& feistel_key, const std::array<std::uint8_t, 256>& forward) {
  const std::size_t n = half.size();
  Bytes out(n);
  std::array<std::uint8_t, 41> input{};
  std::memcpy(input.data(), feistel_key.data(), 32);
  input[32] = round;
  std::array<std::uint8_t, 64> digest{};
  for (std::size_t k = 0; k < n; ++k) {
    if (k % 64 == 0) {
      const std::uint64_t block = k / 64;
      for (int i = 0; i < 8; ++i) input[33 + i] = static_cast<std::uint8_t>(block >> (8 * i));
      digest = sha512(input);
    }
    const auto mixed = static_cast<std::uint8_t>(half[k] + half[(k + kFeistelDistance) % n]);
    out[k] = forward[static_cast<std::uint8_t>(mixed ^ digest[k % 64])];
  }
  return out;
}

Result<Bytes> seal_bundle_v3(std::span<const std::uint8_t> archive) {
  std::array<std::uint8_t, 32> salt{};
  std::array<std::uint8_t, 12> outer_nonce{};
  std::array<std::uint8_t, 24> inner_nonce{};
  random_bytes(salt);
  random_bytes(outer_nonce);
  random_bytes(inner_nonce);
  const SealSubkeys keys = derive_seal_v3_subkeys(salt);
  Bytes header(kSealMagic.begin(), kSealMagic.end());
  header.push_back(kSealVersion);
  header.insert(header.end(), salt.begin(), salt.end());
  header.insert(header.end(), outer_nonce.begin(), outer_nonce.end());
  header.insert(header.end(), inner_nonce.begin(), inner_nonce.end());

  const Bytes padded = pad_bundle_payload(archive);
  const auto perm = build_seal_permutation(keys.permutation);
  const std::size_t half = padded.size() / 2;
  Bytes left(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(half));
  Bytes right(padded.begin() + static_cast<std::ptrdiff_t>(half), padded.end());
  for (std::uint8_t r = 0; r < 4; ++r) {
    Bytes next_right = left;
    xor_into(next_right, seal_feistel_round(right, r, keys.feistel, perm.forward));
    left = std::move(right);
    right = std::move(next_right);
  }
  Bytes mixed;
  mixed.reserve(padded.size());
  for (const auto b : left) mixed.push_back(perm.forward[b]);
  for (const auto b : right) mixed.push_back(perm.forward[b]);

  auto inner = xchacha_seal(mixed, header, inner_nonce, keys.inner);
  if (!inner) {
    return fail(CoreError::config("Bundle inner sealing failed: " + inner.error().text()));
  }
  auto outer = aes256gcm_seal(*inner, header, outer_nonce, keys.outer);
  if (!outer) {
    return fail(CoreError::config("Bundle outer sealing failed: " + outer.error().text()));
  }
  header.insert(header.end(), outer->begin(), outer->end());
  return header;
}

Result<Bytes> unseal_bundle_v3(std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kSealHeaderBytes + 1 || sealed[8] != kSealVersion) return fail(corrupt());
  const SealSubkeys keys =
      derive_seal_v3_subkeys(std::span<const std::uint8_t, 32>(sealed.data() + 9, 32));
  const auto header = sealed.first(kSealHeaderBytes);
  auto inner =
      aes256gcm_open(sealed.subspan(kSealHeaderBytes), header,
                     std::span<const std::uint8_t, 12>(sealed.data() + 41, 12), keys.outer);
  if (!inner) return fail(corrupt());
  auto mixed = xchacha_open(*inner, header,
                            std::span<const std::uint8_t, 24>(sealed.data() + 53, 24), keys.inner);
  if (!mixed || mixed->size() % 2 != 0) return fail(corrupt());
  const auto perm = build_seal_permutation(keys.permutation);
  const std::size_t half = mixed->size() / 2;
  Bytes left(half);
  Bytes right(half);
  for (std::size_t i = 0; i < half; ++i) {
    left[i] = perm.inverse[(*mixed)[i]];
    right[i] = perm.inverse[(*mixed)[half + i]];
  }
  for (int r = 3; r >= 0; --r) {
    Bytes prev_left = right;
    xor_into(prev_left,
             seal_feistel_round(left, static_cast<std::uint8_t>(r), keys.feistel, perm.forward));
    right = std::move(left);
    left = std::move(prev_left);
  }
  left.insert(left.end(), right.begin(), right.end());
  return unpad_bundle_payload(left);
}

}  // namespace zorv::bundle
