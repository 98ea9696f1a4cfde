/*
 * Encrypts a bundle archive in two layers, XChaCha20-Poly1305 inside AES-256-GCM, and opens such
 * envelopes as well as the older single-layer kind. Argon2id turns the passphrase into a key, a
 * key file adds an ML-KEM shared secret to it, and HKDF makes one key per layer from the result.
 * Costs, salt, nonces and KEM ciphertext travel in a plain header that both layers authenticate,
 * so a changed header makes opening fail. Sealing pads, encrypts the inner layer, then the outer;
 * opening runs the same steps backwards.
 */
#include "bundle/vault.hpp"

#include <system_error>

#include "bundle/ml_kem.hpp"
#include "record_kit/record.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zorv::record_kit {

// A key file is one object of five texts, read field by field so that the first missing or
// wrong one is the one reported.
template <>
struct RecordInfo<bundle::PqKeyfile> {
  static constexpr std::string_view name = "PqKeyfile";
  static constexpr std::string_view type_id = "zorv_core::bundle::vault::PqKeyfile";
  static constexpr bool objects_only = true;
  static constexpr bool each_field_in_order = true;
  static const auto& fields() {
    using R = bundle::PqKeyfile;
    static const auto f =
        std::tuple{required("format", &R::format), required("algorithm", &R::algorithm),
                   required("created_at", &R::created_at),
                   required("encapsulation_key_hex", &R::encapsulation_key_hex),
                   required("decapsulation_seed_hex", &R::decapsulation_seed_hex)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::bundle {

namespace fs = std::filesystem;

namespace {

// These labels make the two layer keys differ although both are expanded from one extracted key.
// They belong to the format: with one character changed, existing bundles would no longer open.
constexpr std::string_view kInnerInfo = "ZORV-VAULT-v2-XCHACHA20POLY1305-INNER";
constexpr std::string_view kOuterInfo = "ZORV-VAULT-v2-AES256GCM-OUTER";

CoreError config(std::string text) {
  return CoreError::config(std::move(text));
}

// The encapsulation key of a key file, checked as FIPS 203 asks.
Result<Bytes> read_encapsulation_key(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  auto file = decode_pq_keyfile(*text);
  if (!file) return fail(file.error());
  auto key = from_hex(file->encapsulation_key_hex);
  if (!key) return fail(config("Invalid PQ encapsulation key hex: " + key.error()));
  // Has to happen here: vault_v2_encrypt takes no error back from ml_kem_encapsulate, so a
  // malformed key would not be reported later.
  if (!ml_kem_encaps_key_valid(*key)) {
    return fail(config("Invalid ML-KEM-1024 encapsulation key: InvalidKey"));
  }
  return std::move(*key);
}

// Follows symbolic links and does not throw: a missing path, a directory or a failed status query
// all give false.
bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

}  // namespace

std::string encode_pq_keyfile(const PqKeyfile& f) {
  return record_kit::write_record_ordered(f).dump(2) + "\n";
}

// Syntax errors and missing or wrong fields get the same prefix. The two hex texts come back
// undecoded; the callers decode them and check what they hold.
Result<PqKeyfile> decode_pq_keyfile(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(config("Invalid .zorv-pqkey file: " + parsed.error().text()));
  auto file = record_kit::decode_record<PqKeyfile>(Json(*parsed));
  if (!file) return fail(config("Invalid .zorv-pqkey file: " + file.error()));
  return std::move(*file);
}

Status write_new_pq_keyfile(const fs::path& path) {
  std::array<std::uint8_t, kMlKemSeedBytes> seed{};
  random_bytes(seed);
  // The file stores only the seed, not the expanded decapsulation key: vault_v2_decrypt rebuilds
  // the same pair from it.
  const MlKemKeyPair pair = ml_kem_keypair_from_seed(seed);
  PqKeyfile f{"ZORV-PQKEY-v1", "ML-KEM-1024", util::now_rfc3339(), to_hex(pair.encapsulation_key),
              to_hex(seed)};
  wipe(seed);
  // A bare file name has an empty parent and needs no directory.
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto made = util::create_dirs(path.parent_path()); !made) return made;
  }
  std::string text = encode_pq_keyfile(f);
  // The seed is the private half of the key pair: no one but the owner may read the file.
  auto written = util::write_file_atomic(path, text, util::kSecretFileMode);
  // Both texts hold the seed in hex. They are wiped before the result is returned, so after a
  // failed write too.
  wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  wipe({reinterpret_cast<std::uint8_t*>(f.decapsulation_seed_hex.data()),
        f.decapsulation_seed_hex.size()});
  return written;
}

// Input to the extraction is the passphrase key alone (32 bytes) or followed by the shared secret
// (64 bytes). Sealing and opening both come through here, so the order and the salt agree; a
// missing or different secret gives two unrelated layer keys.
LayerKeys derive_vault_v2_layer_keys(const Key32& passphrase_key,
                                     const std::optional<Key32>& shared_secret,
                                     std::span<const std::uint8_t, 32> salt) {
  Bytes ikm(passphrase_key.begin(), passphrase_key.end());
  if (shared_secret) ikm.insert(ikm.end(), shared_secret->begin(), shared_secret->end());
  auto prk = hkdf_sha512_extract(salt, ikm);
  LayerKeys keys{hkdf_sha512_expand32(prk, kInnerInfo), hkdf_sha512_expand32(prk, kOuterInfo)};
  wipe(ikm);
  wipe(prk);
  return keys;
}

Result<VaultSealed> vault_v2_encrypt(std::span<const std::uint8_t> archive,
                                     std::string_view passphrase,
                                     const std::optional<fs::path>& keyfile) {
  std::array<std::uint8_t, 32> salt{};
  std::array<std::uint8_t, 12> outer_nonce{};
  std::array<std::uint8_t, 24> inner_nonce{};
  // The salt goes into both Argon2id and HKDF, so two bundles under one passphrase still get
  // different layer keys.
  random_bytes(salt);
  random_bytes(outer_nonce);
  random_bytes(inner_nonce);
  auto pass_key =
      argon2id_derive_key(passphrase, salt, kVaultMemoryKib, kVaultIterations, kVaultLanes);
  if (!pass_key) return fail(pass_key.error());

  std::optional<Key32> secret;
  Bytes kem_ct;
  if (keyfile) {
    // A new key file is saved first and then read back like an existing one. If it cannot be
    // saved, encryption stops before a bundle exists that nobody could open.
    if (!is_existing_file(*keyfile)) {
      if (auto w = write_new_pq_keyfile(*keyfile); !w) return fail(w.error());
    }
    auto ek = read_encapsulation_key(*keyfile);
    if (!ek) return fail(ek.error());
    secret.emplace();
    ml_kem_encapsulate(*ek, kem_ct, *secret);
  }
  const LayerKeys keys = derive_vault_v2_layer_keys(*pass_key, secret, salt);
  wipe(*pass_key);
  if (secret) wipe(*secret);

  // Offsets: magic 0, flags 8, memory 9, iterations 13, lanes 17, salt 21, outer nonce 53, inner
  // nonce 65, KEM length 89. That makes 91 bytes, kVaultHeaderBytes, before the KEM ciphertext.
  // vault_v2_decrypt reads these offsets as plain numbers, so both places must change together.
  Bytes header(kVaultV2Magic.begin(), kVaultV2Magic.end());
  header.push_back(keyfile ? 1 : 0);
  put_u32le(header, kVaultMemoryKib);
  put_u32le(header, kVaultIterations);
  put_u32le(header, kVaultLanes);
  header.insert(header.end(), salt.begin(), salt.end());
  header.insert(header.end(), outer_nonce.begin(), outer_nonce.end());
  header.insert(header.end(), inner_nonce.begin(), inner_nonce.end());
  // Zero without a key file; an ML-KEM-1024 ciphertext has 1568 bytes, which fits 16 bits.
  put_u16le(header, static_cast<std::uint16_t>(kem_ct.size()));
  header.insert(header.end(), kem_ct.begin(), kem_ct.end());

  // The header must be complete by now, since both seals authenticate it as it stands.
  Bytes padded = pad_bundle_payload(archive);
  auto inner = xchacha_seal(padded, header, inner_nonce, keys.inner);
  wipe(padded);
  if (!inner) {
    return fail(config("ZORV-VAULT v2 inner encryption failed: " + inner.error().text()));
  }
  auto outer = aes256gcm_seal(*inner, header, outer_nonce, keys.outer);
  if (!outer) {
    return fail(config("ZORV-VAULT v2 outer encryption failed: " + outer.error().text()));
  }
  VaultSealed out;
  out.envelope = std::move(header);
  out.envelope.insert(out.envelope.end(), outer->begin(), outer->end());
  out.cipher_suite = keyfile ? kVaultWriterSuitePq : kVaultWriterSuite;
  if (keyfile) out.pq_keyfile_path = util::to_valid_utf8(keyfile->string());
  return out;
}

// Does not compare the magic: choosing between this and vault_v1_decrypt is up to the caller.
Result<VaultOpened> vault_v2_decrypt(std::span<const std::uint8_t> env,
                                     const std::optional<std::string>& passphrase,
                                     const std::optional<fs::path>& keyfile) {
  if (!passphrase) return fail(config("Bundle is ZORV-VAULT v2 encrypted; provide passphrase"));
  // Covers the fixed-offset reads below, the last of which ends at byte 90.
  if (env.size() < kVaultHeaderBytes + 1) return fail(config("Truncated ZORV-VAULT v2 bundle"));
  const std::uint8_t flags = env[8];
  const std::uint32_t memory = get_u32le(env.data() + 9);
  const std::uint32_t iterations = get_u32le(env.data() + 13);
  const std::uint32_t lanes = get_u32le(env.data() + 17);
  // These values cannot be authenticated yet, because the key that would do so is derived from
  // them. The ranges therefore bound the work a damaged header can ask for: at most 512 MiB, 32
  // passes and 16 lanes. The writer's 65536, 4 and 4 lie inside.
  if (memory < 8192 || memory > 524288 || iterations < 1 || iterations > 32 || lanes < 1 ||
      lanes > 16) {
    return fail(config("Out-of-bounds Argon2id header parameters"));
  }
  const std::size_t n = get_u16le(env.data() + 89);
  // At least one byte must follow the KEM ciphertext: with n = 1568 the header ends at 1659, so an
  // envelope of 1659 bytes is refused and one of 1660 goes on.
  if (kVaultHeaderBytes + n >= env.size()) {
    return fail(config("Truncated ZORV-VAULT v2 PQ ciphertext"));
  }
  std::optional<Key32> secret;
  // Bit 0 marks the second factor. Without it, a key file that was passed in is not read.
  if (flags & 1) {
    if (!keyfile) return fail(config("This bundle requires an ML-KEM-1024 .zorv-pqkey file"));
    auto text = util::read_file(*keyfile);
    if (!text || !util::is_valid_utf8(*text)) {
      const std::string why = text ? "stream did not contain valid UTF-8"
                              : text.error().code() != 0
                                  ? std::generic_category().message(text.error().code())
                                  : text.error().text();
      return fail(config("Failed to read .zorv-pqkey '" + util::to_valid_utf8(keyfile->string()) +
                         "': " + why));
    }
    auto file = decode_pq_keyfile(*text);
    wipe({reinterpret_cast<std::uint8_t*>(text->data()), text->size()});
    if (!file) return fail(file.error());
    auto seed = from_hex(file->decapsulation_seed_hex);
    wipe({reinterpret_cast<std::uint8_t*>(file->decapsulation_seed_hex.data()),
          file->decapsulation_seed_hex.size()});
    if (!seed) return fail(config("Invalid PQ seed hex: " + seed.error()));
    // The span below has a fixed length of 64 and would read past a shorter seed.
    if (seed->size() != kMlKemSeedBytes) {
      wipe(*seed);
      return fail(config("Invalid ML-KEM-1024 seed length"));
    }
    const MlKemKeyPair pair =
        ml_kem_keypair_from_seed(std::span<const std::uint8_t, kMlKemSeedBytes>(seed->data(), 64));
    wipe(*seed);
    // Decapsulation itself does not report a wrong key: ML-KEM then yields a different secret, and
    // the mismatch shows up as a failure of the outer layer.
    if (n != kMlKemCiphertextBytes) return fail(config("Invalid ML-KEM-1024 ciphertext length"));
    secret = ml_kem_decapsulate(env.subspan(kVaultHeaderBytes, n), pair.decapsulation_key);
  }
  // The same bytes the writer authenticated, KEM ciphertext included.
  const auto header = env.first(kVaultHeaderBytes + n);
  const auto salt = std::span<const std::uint8_t, 32>(env.data() + 21, 32);
  // Uses the costs from the header, not the writer's constants, so bundles written with other
  // costs within the ranges still open.
  auto pass_key = argon2id_derive_key(*passphrase, salt, memory, iterations, lanes);
  if (!pass_key) return fail(pass_key.error());
  const LayerKeys keys = derive_vault_v2_layer_keys(*pass_key, secret, salt);
  wipe(*pass_key);
  if (secret) wipe(*secret);
  auto inner = aes256gcm_open(env.subspan(kVaultHeaderBytes + n), header,
                              std::span<const std::uint8_t, 12>(env.data() + 53, 12), keys.outer);
  // A wrong passphrase, a wrong key file and a changed byte all look alike here, as a failed
  // authentication, hence the one message for them.
  if (!inner) {
    return fail(
        config("ZORV-VAULT v2 decryption failed (wrong passphrase, wrong .zorv-pqkey, or tampered "
               "payload)"));
  }
  auto padded = xchacha_open(*inner, header, std::span<const std::uint8_t, 24>(env.data() + 65, 24),
                             keys.inner);
  if (!padded) return fail(config("ZORV-VAULT v2 inner decryption failed (tampered payload)"));
  auto archive = unpad_bundle_payload(*padded);
  if (!archive) return fail(archive.error());
  return VaultOpened{std::move(*archive),
                     std::string((flags & 1) ? kVaultReaderSuitePq : kVaultReaderSuite)};
}

// Layout: 8 bytes of magic, a 16-byte salt at 8, a 24-byte nonce at 24 and the ciphertext from 48,
// so 49 bytes is the least that holds any.
Result<VaultOpened> vault_v1_decrypt(std::span<const std::uint8_t> env,
                                     const std::optional<std::string>& passphrase) {
  if (!passphrase) {
    return fail(config("Bundle is encrypted; provide --passphrase or --passphrase-env"));
  }
  if (env.size() < 49) return fail(config("Truncated encrypted bundle"));
  if (passphrase->empty()) return fail(config("Passphrase cannot be empty"));
  // The v1 header carries no costs, so these are fixed by the format: 19456 KiB, 2 passes, 1 lane.
  // There is also no associated data and no padding to remove.
  auto key = argon2id_derive_key(*passphrase, env.subspan(8, 16), 19456, 2, 1);
  if (!key) return fail(key.error());
  auto plain = xchacha_open(env.subspan(48), {},
                            std::span<const std::uint8_t, 24>(env.data() + 24, 24), *key);
  wipe(*key);
  if (!plain)
    return fail(config("Bundle decryption failed (wrong passphrase or tampered payload)"));
  return VaultOpened{std::move(*plain), std::string(kVaultV1Suite)};
}

}  // namespace zorv::bundle
