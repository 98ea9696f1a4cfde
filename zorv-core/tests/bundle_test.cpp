/*
 * Tests the bundle code from its small parts outward: entry names, manifests, padding, the vault
 * and seal envelopes, then whole exports and imports on temporary homes. The round trips fill a
 * home, export it, import the file into another home and compare the two trees. The refusal tests
 * take a snapshot of the target first and demand the same tree afterwards. Crafted builds archives
 * whose manifest need not match their content, and the closing test exchanges envelopes with a
 * Node script.
 */
#include <gtest/gtest.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bundle/crypto.hpp"
#include "bundle/export.hpp"
#include "bundle/import.hpp"
#include "bundle/manifest.hpp"
#include "bundle/ml_kem.hpp"
#include "bundle/seal.hpp"
#include "bundle/vault.hpp"
#include "bundle/zip_archive.hpp"
#include "compute/machine_profile.hpp"
#include "models/embedder/embedder.hpp"
#include "models/model_config.hpp"
#include "models_test_support.hpp"
#include "storage/db_copy.hpp"
#include "storage/settings_store.hpp"
#include "storage/sqlite.hpp"
#include "temp_dir.hpp"
#include "util/sha256.hpp"

namespace zorv::bundle {
namespace {

namespace fs = std::filesystem;
using zorv::testing::TempDir;

// Parent folders are made first because an ofstream does not create them, so a test can name a
// deep path in a fresh home. An existing file is replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so existence
// has to be checked separately where it matters.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Takes the characters without a terminating zero. A literal converts to string_view by length up
// to its first zero byte, so content with zeros inside cannot be passed this way.
Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Unlike write, this makes no parent folders; its callers put their files straight into a
// temporary folder that exists.
void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_bytes(const fs::path& p) {
  const std::string s = read(p);
  return Bytes(s.begin(), s.end());
}

// Every file below `root` with its content, links recorded as their target.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // recursive_directory_iterator throws for a root that does not exist, so a home that was never
  // created is given as an empty tree instead.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).generic_string();
    // The link test has to come first: is_regular_file follows links, so a link to a file would
    // otherwise be recorded with its target's content. Folders get no record, so an additional
    // empty folder does not make two trees differ.
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = read(e.path());
    }
  }
  return out;
}

// The full text of each refusal is compared, which also fixes the rule that answers. For example
// 'skills/' and '01_MEMORY//a.md' fall under the traversal rule because of an empty path part,
// though neither contains '..'.
TEST(BundleEntryRules, NamesThatMayTravel) {
  struct Case {
    const char* name;
    bool allow_db;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"AGENTS.md", false, nullptr},
      {"01_MEMORY/agents/codex/notes.md", false, nullptr},
      {"portable_models_manifest.json", false, nullptr},
      {"shared.db", true, nullptr},
      {"agents/codex.db", true, nullptr},
      {"skills/", false, "Path traversal in bundle entry rejected: 'skills/'"},
      {"01_MEMORY//a.md", false, "Path traversal in bundle entry rejected: '01_MEMORY//a.md'"},
      {"01_MEMORY/../x", false, "Path traversal in bundle entry rejected: '01_MEMORY/../x'"},
      {"C:/x", false, "Unsafe bundle entry path rejected: 'C:/x'"},
      {"a\\b", false, "Unsafe bundle entry path rejected: 'a\\b'"},
      {"", false, "Unsafe bundle entry path rejected: ''"},
      {"/etc/passwd", false, "Absolute bundle entry path rejected: '/etc/passwd'"},
      {"agents.md", false, "Non-portable entry rejected from bundle: 'agents.md'"},
      {"Skills/a.md", false, "Non-portable entry rejected from bundle: 'Skills/a.md'"},
      {"shared.db", false, "Non-portable entry rejected from bundle: 'shared.db'"},
      {"agents/project.db", true, "Non-portable entry rejected from bundle: 'agents/project.db'"},
      {"agents/x/y.db", true, "Non-portable entry rejected from bundle: 'agents/x/y.db'"},
      {"shared.db-wal", true, "Non-portable entry rejected from bundle: 'shared.db-wal'"},
      {"bundle_manifest.json", false,
       "Non-portable entry rejected from bundle: 'bundle_manifest.json'"},
      {"skills/tool/model.GGUF", false,
       "Excluded machine-local/NDA file rejected in bundle: 'skills/tool/model.GGUF'"},
      {"00_CORE/.git/config", false,
       "Excluded machine-local/NDA file rejected in bundle: '00_CORE/.git/config'"},
      {"02_DOMAINS/certs/ca.txt", false,
       "Excluded machine-local/NDA file rejected in bundle: '02_DOMAINS/certs/ca.txt'"},
      {"skills/x/auth_token", false,
       "Excluded machine-local/NDA file rejected in bundle: 'skills/x/auth_token'"},
      {"01_MEMORY/Snapshots/a.md", false,
       "Excluded machine-local/NDA file rejected in bundle: '01_MEMORY/Snapshots/a.md'"},
      {"01_MEMORY/models/x.md", false,
       "Excluded machine-local/NDA file rejected in bundle: '01_MEMORY/models/x.md'"},
      {"01_MEMORY/.decisions.md.zorv-lock", false,
       "Excluded machine-local/NDA file rejected in bundle: '01_MEMORY/.decisions.md.zorv-lock'"},
      {"skills/tool/.SKILL.md.ZORV-LOCK", false,
       "Excluded machine-local/NDA file rejected in bundle: 'skills/tool/.SKILL.md.ZORV-LOCK'"},
      // A project's own lock files are ordinary content.
      {"skills/tool/Cargo.lock", false, nullptr},
      {"skills/tool/.zorv-lock.md", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_bundle_entry_path(c.name, c.allow_db);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // message() puts the prefix for this kind of error before the text, so the table holds just
      // the part that differs.
      EXPECT_EQ(r.error().message(), std::string("Invalid configuration: ") + c.error);
    }
  }
}

TEST(BundleManifests, EncodingAndDecoding) {
  BundleManifest m{1, "2026-03-01T09:15:02.5Z", "linux", true, {{"AGENTS.md", "ab", 3}}};
  // The comparison is byte for byte, so it fixes the order of the fields, the indent of two spaces
  // and the final newline.
  EXPECT_EQ(encode_bundle_manifest(m),
            "{\n  \"schema_version\": 1,\n  \"created_at\": \"2026-03-01T09:15:02.5Z\",\n"
            "  \"source_os\": \"linux\",\n  \"include_db\": true,\n  \"files\": [\n    {\n"
            "      \"rel_path\": \"AGENTS.md\",\n      \"sha256\": \"ab\",\n"
            "      \"size_bytes\": 3\n    }\n  ]\n}\n");
  // include_db may be left out and then reads as false, and the unknown key extra is ignored. The
  // files list has no such default: a manifest without it is refused, while an empty list is
  // accepted.
  auto without_db = decode_bundle_manifest(
      R"({"schema_version":1,"created_at":"t","source_os":"x","files":[],"extra":5})");
  ASSERT_TRUE(without_db);
  EXPECT_FALSE(without_db->include_db);
  auto no_files =
      decode_bundle_manifest(R"({"schema_version":1,"created_at":"t","source_os":"x"})");
  ASSERT_FALSE(no_files);
  EXPECT_EQ(no_files.error().text(), "missing field `files`");
  // An empty list is written as [] on one line, whereas the filled list above is spread over
  // several.
  EXPECT_EQ(encode_models_manifest({"instant_light", {}, {}}),
            "{\n  \"active_mode\": \"instant_light\",\n  \"installed_model_ids\": [],\n"
            "  \"catalog_hints\": []\n}\n");
}

// Padded sizes move in steps of 65536 bytes, and 8 bytes are needed besides the payload. So 65528
// + 8 = 65536 just fits one step, and one byte more takes two steps, 131072. An empty payload
// still takes a full step.
TEST(BundlePadding, SizesAndRefusals) {
  EXPECT_EQ(pad_bundle_payload({}).size(), 65536u);
  EXPECT_EQ(pad_bundle_payload(Bytes(65528)).size(), 65536u);
  EXPECT_EQ(pad_bundle_payload(Bytes(65529)).size(), 131072u);
  const Bytes payload = bytes("hello");
  EXPECT_EQ(*unpad_bundle_payload(pad_bundle_payload(payload)), payload);
  // Seven bytes are fewer than the eight that padding adds, which gives the corrupt message. The
  // sixteen 0xFF bytes below are long enough to pass that check and fail on the length they state.
  EXPECT_EQ(unpad_bundle_payload(Bytes(7)).error().message(),
            "Invalid configuration: Corrupt padded ZORV-VAULT v2 payload");
  Bytes huge(16, 0xFF);
  EXPECT_EQ(unpad_bundle_payload(huge).error().message(),
            "Invalid configuration: Invalid ZORV-VAULT v2 unpadded length");
}

TEST(BundleVault, RoundTripsAndRefusals) {
  TempDir dir;
  const Bytes archive = bytes("PK archive bytes");
  const fs::path key = dir.path() / "k" / "mem.zorv-pqkey";

  auto plain = vault_v2_encrypt({}, "pw", std::nullopt);
  ASSERT_TRUE(plain);
  // The empty archive is padded to 65536 bytes, so the envelope adds 123 bytes of its own: 65536 +
  // 123 = 65659.
  EXPECT_EQ(plain->envelope.size(), 65659u);
  EXPECT_EQ(plain->cipher_suite, kVaultWriterSuite);
  EXPECT_FALSE(plain->pq_keyfile_path);
  auto opened = vault_v2_decrypt(plain->envelope, "pw", std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->archive.empty());
  // Encryption and decryption each report the suite through a constant of their own, so the two
  // results are compared with their constants and not with one another.
  EXPECT_EQ(opened->cipher_suite, kVaultReaderSuite);

  // Giving a key path turns the second factor on. Neither the file nor its folder k exists at this
  // point, so the call has to create both.
  auto pq = vault_v2_encrypt(archive, "pw", key);
  ASSERT_TRUE(pq) << pq.error().message();
  // An ML-KEM-1024 ciphertext has 1568 bytes and is all that the second factor adds, giving 65659
  // + 1568 = 67227. The 16-byte archive pads to the same single step as the empty one.
  EXPECT_EQ(pq->envelope.size(), 65659u + 1568u);
  EXPECT_EQ(pq->pq_keyfile_path, key.string());
  // The file holds the secret seed, so no group or other bit may be set. Masking with perms::all
  // leaves the nine read, write and execute bits for the comparison.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string keytext = read(key);
  auto again = vault_v2_encrypt(archive, "pw", key);
  ASSERT_TRUE(again);
  EXPECT_EQ(read(key), keytext) << "an existing key file is reused";
  // Archive, passphrase and key file are the same as before, so a difference can come only from
  // random values drawn anew for the second envelope.
  EXPECT_NE(again->envelope, pq->envelope);
  auto pq_opened = vault_v2_decrypt(pq->envelope, "pw", key);
  ASSERT_TRUE(pq_opened) << pq_opened.error().message();
  EXPECT_EQ(pq_opened->archive, archive);
  EXPECT_EQ(pq_opened->cipher_suite, kVaultReaderSuitePq);

  const fs::path other = dir.path() / "other.zorv-pqkey";
  // This is a well-formed key file with another key, so the refusal below is caused by the
  // mismatch and not by a file that cannot be read.
  ASSERT_TRUE(write_new_pq_keyfile(other));
  // Each altered copy differs from the good envelope in one byte, so each refusal has one cause.
  // The copies touch the flags at 8, the iterations at 13, the salt at 30 and the last byte of the
  // body.
  Bytes flipped = plain->envelope;
  flipped[30] ^= 1;  // salt
  Bytes flag = plain->envelope;
  flag[8] ^= 2;  // a flag bit the reader ignores, still authenticated
  Bytes body = plain->envelope;
  body.back() ^= 1;
  Bytes costly = plain->envelope;
  costly[13] = 33;  // iterations
  // An ASSERT inside a lambda returns from the lambda alone. If one envelope is accepted by
  // mistake, the failure is recorded and the refusals after it are still checked.
  const auto refuse = [](const Result<VaultOpened>& r, const std::string& text) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid configuration: " + text);
  };
  // Wrong passphrase, wrong key file and altered bytes share one text, so the message does not
  // tell which of them was the cause. Inputs that are absent have texts of their own.
  const std::string wrong =
      "ZORV-VAULT v2 decryption failed (wrong passphrase, wrong .zorv-pqkey, or tampered payload)";
  refuse(vault_v2_decrypt(plain->envelope, "PW", std::nullopt), wrong);
  refuse(vault_v2_decrypt(pq->envelope, "pw", other), wrong);
  refuse(vault_v2_decrypt(flipped, "pw", std::nullopt), wrong);
  refuse(vault_v2_decrypt(flag, "pw", std::nullopt), wrong);
  refuse(vault_v2_decrypt(body, "pw", std::nullopt), wrong);
  refuse(vault_v2_decrypt(pq->envelope, "pw", std::nullopt),
         "This bundle requires an ML-KEM-1024 .zorv-pqkey file");
  refuse(vault_v2_decrypt(pq->envelope, "pw", dir.path() / "missing"),
         "Failed to read .zorv-pqkey '" + (dir.path() / "missing").string() +
             "': No such file or directory");
  refuse(vault_v2_decrypt(plain->envelope, std::nullopt, std::nullopt),
         "Bundle is ZORV-VAULT v2 encrypted; provide passphrase");
  // An empty passphrase is not the same as none: nullopt gets a request to provide one, while the
  // empty string is refused outright.
  refuse(vault_v2_decrypt(plain->envelope, "", std::nullopt), "Passphrase cannot be empty");
  refuse(vault_v2_decrypt(Bytes(plain->envelope.begin(), plain->envelope.begin() + 91), "pw",
                          std::nullopt),
         "Truncated ZORV-VAULT v2 bundle");
  // The changed iterations get a message of their own instead of the decryption one, so the range
  // check answers before authentication can notice that the header was altered.
  refuse(vault_v2_decrypt(costly, "pw", std::nullopt), "Out-of-bounds Argon2id header parameters");
  // The passphrase has to be checked before the key file is made. In the other order a refused
  // call would leave a new key file at this path, which the next check looks for.
  EXPECT_EQ(vault_v2_encrypt(archive, "", dir.path() / "never").error().message(),
            "Invalid configuration: Passphrase cannot be empty");
  EXPECT_FALSE(fs::exists(dir.path() / "never"));
  // A v1 envelope needs at least 49 bytes. With 48 it counts as truncated; with 49 it passes that
  // check, so first the absent passphrase and then the failed decryption is reported.
  EXPECT_EQ(vault_v1_decrypt(Bytes(48), "pw").error().message(),
            "Invalid configuration: Truncated encrypted bundle");
  EXPECT_EQ(vault_v1_decrypt(Bytes(49), std::nullopt).error().message(),
            "Invalid configuration: Bundle is encrypted; provide --passphrase or --passphrase-env");
  EXPECT_EQ(
      vault_v1_decrypt(Bytes(49), "pw").error().message(),
      "Invalid configuration: Bundle decryption failed (wrong passphrase or tampered payload)");
}

// Nothing writes v1 any more; its envelope is built here from the same primitives.
TEST(BundleVault, LegacyV1Opens) {
  const Bytes archive = bytes("legacy archive");
  Bytes env(kVaultV1Magic.begin(), kVaultV1Magic.end());
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 24> nonce{};
  random_bytes(salt);
  random_bytes(nonce);
  // The envelope built here carries no cost parameters, so these three numbers must equal the ones
  // vault_v1_decrypt uses by itself. A different set would derive another key and the archive
  // would not open.
  auto key = argon2id_derive_key("old pw", salt, 19456, 2, 1);
  ASSERT_TRUE(key);
  auto sealed = xchacha_seal(archive, {}, nonce, *key);
  ASSERT_TRUE(sealed);
  // The parts follow the magic without any length fields: 16 bytes of salt, 24 of nonce, then the
  // sealed archive. The reader finds them by position, so this order is part of the format.
  env.insert(env.end(), salt.begin(), salt.end());
  env.insert(env.end(), nonce.begin(), nonce.end());
  env.insert(env.end(), sealed->begin(), sealed->end());
  auto opened = vault_v1_decrypt(env, "old pw");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->archive, archive);
  EXPECT_EQ(opened->cipher_suite, kVaultV1Suite);
  EXPECT_EQ(vault_v1_decrypt(env, "").error().message(),
            "Invalid configuration: Passphrase cannot be empty");
}

TEST(BundleVault, EncapsulationKeyCheck) {
  // A fixed seed gives the same key pair in each run, so a failure here can be repeated.
  std::array<std::uint8_t, 64> seed{};
  seed[0] = 7;
  const auto pair = ml_kem_keypair_from_seed(seed);
  EXPECT_TRUE(ml_kem_encaps_key_valid(pair.encapsulation_key));
  Bytes bad = pair.encapsulation_key;
  // Coefficients are packed in 12 bits, low byte first. The first one is byte 0 plus the low four
  // bits of byte 1, so 0xFF and 0x0F make 4095, while the modulus q is 3329. The OR leaves the
  // high four bits, which belong to the second coefficient, as they were.
  bad[0] = 0xFF;
  bad[1] |= 0x0F;  // first coefficient 0xFFF >= q
  EXPECT_FALSE(ml_kem_encaps_key_valid(bad));
  // An ML-KEM-1024 encapsulation key has 1568 bytes, so this one is refused for being one byte
  // short.
  EXPECT_FALSE(ml_kem_encaps_key_valid(Bytes(1567)));
  Bytes ct;
  Key32 secret{};
  // Encapsulation fills both ct and secret. Only ct would travel to the other side, and the
  // matching decapsulation key must turn it into the same 32-byte secret.
  ml_kem_encapsulate(pair.encapsulation_key, ct, secret);
  EXPECT_EQ(ml_kem_decapsulate(ct, pair.decapsulation_key), secret);
}

TEST(BundleVault, KeyFileTextAndItsRefusals) {
  // The values ab and cd are much too short for real keys, and decoding accepts them: it checks
  // the shape of the JSON and leaves the key material unchecked.
  const PqKeyfile f{"ZORV-PQKEY-v1", "ML-KEM-1024", "2026-01-02T03:04:05Z", "ab", "cd"};
  const std::string text = encode_pq_keyfile(f);
  EXPECT_EQ(text,
            "{\n  \"format\": \"ZORV-PQKEY-v1\",\n  \"algorithm\": \"ML-KEM-1024\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05Z\",\n  \"encapsulation_key_hex\": \"ab\",\n"
            "  \"decapsulation_seed_hex\": \"cd\"\n}\n");
  auto back = decode_pq_keyfile(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->decapsulation_seed_hex, "cd");
  EXPECT_EQ(back->created_at, "2026-01-02T03:04:05Z");

  // The first field at fault in the file's own order is the one named; other keys are ignored.
  const std::string prefix = "Invalid configuration: Invalid .zorv-pqkey file: ";
  // The object with extra and a numeric algorithm has two faults, and the absent format is named
  // because that field comes first. A null counts as a value of the wrong type, not as a missing
  // field.
  for (const auto& [bad, said] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "invalid type: sequence, expected struct PqKeyfile"},
           {"\"x\"", "invalid type: string \"x\", expected struct PqKeyfile"},
           {R"({"extra":1,"algorithm":5})", "missing field `format`"},
           {R"({"format":"f","algorithm":5})", "invalid type: integer `5`, expected a string"},
           {R"({"format":"f","algorithm":"a","created_at":null})",
            "invalid type: null, expected a string"},
           {R"({"format":"f","algorithm":"a","created_at":"c","encapsulation_key_hex":"e"})",
            "missing field `decapsulation_seed_hex`"}}) {
    auto decoded = decode_pq_keyfile(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().message(), prefix + said) << bad;
  }
}

TEST(BundleSeal, RoundTripAndEveryAlterationRefused) {
  auto empty = seal_bundle_v3({});
  ASSERT_TRUE(empty);
  // The size is 65536 + 109, so even an empty archive takes up a full padding step.
  EXPECT_EQ(empty->size(), 65645u);
  const Bytes archive = bytes("some archive");
  auto a = seal_bundle_v3(archive);
  auto b = seal_bundle_v3(archive);
  ASSERT_TRUE(a && b);
  // Sealing takes nothing but the archive, yet two seals of the same bytes must differ, so random
  // values go into each. Both still open from their own bytes alone.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*unseal_bundle_v3(*a), archive);
  EXPECT_EQ(*unseal_bundle_v3(*b), archive);
  const std::string corrupt = "Invalid configuration: " + std::string(kSealCorrupt);
  // One bit is flipped at a time, at places from byte 8 to the very last. The error text is the
  // same wherever the change lies.
  for (const std::size_t at : {8ul, 9ul, 40ul, 41ul, 60ul, 77ul, 1000ul, a->size() - 1}) {
    Bytes altered = *a;
    altered[at] ^= 0x01;
    auto r = unseal_bundle_v3(altered);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().message(), corrupt) << at;
  }
  // Cutting the file short gives the common text as well, unlike the vault, which reports a
  // truncated envelope separately.
  EXPECT_EQ(unseal_bundle_v3(Bytes(a->begin(), a->begin() + 77)).error().message(), corrupt);

  Key32 key{};
  key[3] = 9;
  // Going through all 256 byte values also proves that forward has no duplicates: if two values of
  // k mapped to the same byte, inverse could return only one of them and the other would fail.
  const auto perm = build_seal_permutation(key);
  for (int k = 0; k < 256; ++k) EXPECT_EQ(perm.inverse[perm.forward[k]], k);
}

// A home with memory, skills, machine-local files and an isolated project.
void fill_home(const fs::path& home) {
  // Six of these files are meant to travel: AGENTS.md, identity.md, lessons.md, the codex notes,
  // the non-ASCII name and the review skill. The others give the export something to leave behind,
  // such as a lock file, a models folder, Git data, model weights and a token. The file outside.md
  // lies beside the home, not in it.
  write(home / "AGENTS.md", "# agents\n");
  write(home / "00_CORE" / "identity.md", "me");
  write(home / "01_MEMORY" / "lessons.md", "lesson");
  write(home / "01_MEMORY" / ".lessons.md.zorv-lock", "");
  write(home / "01_MEMORY" / "agents" / "codex" / "notes.md", "codex notes");
  write(home / "01_MEMORY" / "models" / "x.md", "local");
  write(home / "02_DOMAINS" / "caf\xC3\xA9.md", "non-ascii name");
  // This empty file marks the folder secret as isolated, so plan.md next to it must stay behind
  // although the other file under 02_DOMAINS travels.
  write(home / "02_DOMAINS" / "secret" / ".zorv" / "isolated", "");
  write(home / "02_DOMAINS" / "secret" / "plan.md", "nda");
  write(home / "skills" / "review" / "SKILL.md", "---\nname: review\n---\n");
  write(home / "skills" / ".git" / "config", "[core]");
  write(home / "skills" / "tool" / "model.gguf", "weights");
  write(home / "auth_token", "zorv_secret");
  write(home.parent_path() / "outside.md", "outside");
  // One link leads out of the home and the other to a file inside it. Both are left out of the
  // bundle, so it makes no difference where a link points.
  fs::create_symlink(home.parent_path() / "outside.md", home / "01_MEMORY" / "link.md");
  fs::create_symlink(home / "01_MEMORY" / "lessons.md", home / "01_MEMORY" / "again.md");
}

TEST(BundleExportImport, BareSealedAndVaultRoundTrips) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fill_home(home);
  const core::HomeLayout layout(home);

  // The folder out does not exist yet, so the export has to create it.
  auto bare = export_portable_bundle(layout, dir.path() / "out" / "bare.zorv-bundle", {});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(bare->encrypted);
  EXPECT_EQ(bare->cipher_suite, "unencrypted-zip");
  // Seven is made up of the six files from the home and the generated
  // portable_models_manifest.json. The archive's eighth entry, bundle_manifest.json, describes the
  // others and is not counted.
  EXPECT_EQ(bare->file_count, 7u);
  const Bytes zip_bytes = read_bytes(dir.path() / "out" / "bare.zorv-bundle");
  auto zip = ZipReader::open(zip_bytes);
  ASSERT_TRUE(zip);
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < zip->size(); ++i) names.push_back(zip->entry(i)->name);
  // The entries come in byte order, in which upper-case AGENTS.md sorts before lower-case names.
  // bundle_manifest.json stands outside that order, at the very end.
  EXPECT_EQ(names,
            (std::vector<std::string>{"00_CORE/identity.md", "01_MEMORY/agents/codex/notes.md",
                                      "01_MEMORY/lessons.md", "02_DOMAINS/caf\xC3\xA9.md",
                                      "AGENTS.md", "portable_models_manifest.json",
                                      "skills/review/SKILL.md", "bundle_manifest.json"}));
  // Local file headers: Deflate, and the UTF-8 flag only on the non-ASCII name.
  std::size_t offset = 0;
  std::map<std::string, std::uint16_t> flags;
  // Walks the local headers directly in the file. The fixed part of a header is 30 bytes, followed
  // by the name, the extra field and the data. The walk ends at the first signature of another
  // kind, which is where the central directory starts.
  while (offset + 30 <= zip_bytes.size() && get_u32le(&zip_bytes[offset]) == 0x04034b50) {
    const std::uint16_t flag = get_u16le(&zip_bytes[offset + 6]);
    EXPECT_EQ(get_u16le(&zip_bytes[offset + 8]), 8) << "Deflate";
    const std::uint32_t compressed = get_u32le(&zip_bytes[offset + 18]);
    const std::uint16_t name_len = get_u16le(&zip_bytes[offset + 26]);
    const std::uint16_t extra_len = get_u16le(&zip_bytes[offset + 28]);
    const std::string name(reinterpret_cast<const char*>(&zip_bytes[offset + 30]), name_len);
    flags[name] = flag;
    // Flag bit 3, value 8, means that a data descriptor follows the data: a signature, the CRC and
    // two sizes, 4 x 4 = 16 bytes. Without that step the offset would miss the next header and the
    // walk would end early.
    offset += 30 + name_len + extra_len + compressed + ((flag & 8) ? 16 : 0);
  }
  // Reaching all eight names shows that the steps above landed on each header; a wrong step would
  // have stopped the walk with fewer.
  EXPECT_EQ(flags.size(), 8u);
  // Bit 11, value 0x800, declares the name to be UTF-8. A plain ASCII name reads the same either
  // way and goes without it.
  EXPECT_EQ(flags["02_DOMAINS/caf\xC3\xA9.md"] & 0x800, 0x800);
  EXPECT_EQ(flags["AGENTS.md"] & 0x800, 0);
  // The view points into the result of the first read, a temporary that lives until this statement
  // ends. That is long enough for the decoding, but a view kept in a variable would dangle. The 1
  // << 20 caps the size that is read.
  const auto manifest = decode_bundle_manifest(std::string_view(
      reinterpret_cast<const char*>(zip->read(*zip->find("bundle_manifest.json"), 1 << 20)->data()),
      zip->read(*zip->find("bundle_manifest.json"), 1 << 20)->size()));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->source_os, "linux");
  EXPECT_EQ(manifest->files.size(), 7u);
  // The manifest lists files in the archive's order, so index 1 is the codex notes, and the text
  // 'codex notes' has 11 bytes.
  EXPECT_EQ(manifest->files[1].size_bytes, 11u);

  auto sealed = export_portable_bundle(layout, dir.path() / "sealed.zorv-bundle",
                                       {.pq_two_factor = true, .native_seal = true});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->cipher_suite, "zorv-native-sealed");
  // The second factor was asked for as well, but with the native seal the result names no key
  // file.
  EXPECT_FALSE(sealed->pq_keyfile_path);
  auto vault = export_portable_bundle(layout, dir.path() / "v.zorv-bundle",
                                      {.passphrase = "pw", .pq_two_factor = true});
  ASSERT_TRUE(vault) << vault.error().message();
  // No key path was given, so it is derived from the bundle's own: v.zorv-bundle gets v.zorv-pqkey
  // in the same folder.
  EXPECT_EQ(vault->pq_keyfile_path, (dir.path() / "v.zorv-pqkey").string());

  // Starts from what the home really holds and removes the nine paths that must not travel.
  // Whatever remains has to arrive under the same name with the same content, so a file added to
  // fill_home is expected in the bundle unless it is listed here.
  const auto expected = [&] {
    auto t = tree(home);
    for (const char* gone :
         {"01_MEMORY/models/x.md", "02_DOMAINS/secret/.zorv/isolated", "02_DOMAINS/secret/plan.md",
          "skills/.git/config", "skills/tool/model.gguf", "auth_token", "01_MEMORY/again.md",
          "01_MEMORY/link.md", "01_MEMORY/.lessons.md.zorv-lock"}) {
      t.erase(gone);
    }
    return t;
  }();
  struct Trip {
    const char* file;
    std::optional<std::string> passphrase;
    std::optional<fs::path> key;
    const char* suite;
    bool encrypted;
  };
  // The import is not told the format, so it has to recognise each from the file's content. The
  // sealed bundle counts as encrypted although it opens without a passphrase.
  for (const Trip& t :
       {Trip{"out/bare.zorv-bundle", std::nullopt, std::nullopt, "unencrypted-zip", false},
        Trip{"sealed.zorv-bundle", std::nullopt, std::nullopt, "zorv-native-sealed", true},
        Trip{"v.zorv-bundle", "pw", dir.path() / "v.zorv-pqkey",
             "ZORV-VAULT-v2 (ML-KEM-1024 + XChaCha20-Poly1305 + AES-256-GCM)", true}}) {
    TempDir target;
    // The folder h does not exist before the import, so nothing in the compared tree was there
    // beforehand.
    auto imported = import_portable_bundle(core::HomeLayout(target.path() / "h"),
                                           dir.path() / t.file, t.passphrase, t.key);
    ASSERT_TRUE(imported) << t.file << ": " << imported.error().message();
    EXPECT_EQ(imported->cipher_suite, t.suite);
    EXPECT_EQ(imported->was_encrypted, t.encrypted);
    EXPECT_EQ(imported->files_extracted, 7u);
    EXPECT_EQ(tree(target.path() / "h"), expected) << t.file;
  }

  // Refusals leave the home byte for byte as it was.
  TempDir target;
  const fs::path h = target.path() / "h";
  // The bundles contain a lessons.md with other text, so an import that had begun to write before
  // it was refused would show up as a change here.
  write(h / "01_MEMORY" / "lessons.md", "mine");
  const auto before = tree(h);
  Bytes flipped = read_bytes(dir.path() / "v.zorv-bundle");
  flipped[flipped.size() / 2] ^= 1;
  write_bytes(dir.path() / "flipped.zorv-bundle", flipped);
  Bytes flipped_seal = read_bytes(dir.path() / "sealed.zorv-bundle");
  flipped_seal[100] ^= 1;
  write_bytes(dir.path() / "flipped-seal.zorv-bundle", flipped_seal);
  const std::string wrong =
      "ZORV-VAULT v2 decryption failed (wrong passphrase, wrong .zorv-pqkey, or tampered payload)";
  struct Refusal {
    const char* file;
    std::optional<std::string> passphrase;
    std::optional<fs::path> key;
    std::string error;
  };
  for (const auto& r : std::vector<Refusal>{
           {"v.zorv-bundle", "nope", dir.path() / "v.zorv-pqkey", wrong},
           {"v.zorv-bundle", "pw", std::nullopt,
            "This bundle requires an ML-KEM-1024 .zorv-pqkey file"},
           {"v.zorv-bundle", "pw", dir.path() / "k2.zorv-pqkey", "FRESH"},
           {"flipped.zorv-bundle", "pw", dir.path() / "v.zorv-pqkey", wrong},
           {"flipped-seal.zorv-bundle", std::nullopt, std::nullopt, std::string(kSealCorrupt)},
           {"absent.zorv-bundle", std::nullopt, std::nullopt,
            "Bundle file '" + (dir.path() / "absent.zorv-bundle").string() + "' does not exist"},
       }) {
    // FRESH is a marker and not an error text. For that row a new key file is written first, so
    // the import can read it but finds that it belongs to another bundle, and the common
    // decryption text is expected.
    if (r.error == "FRESH") {
      ASSERT_TRUE(write_new_pq_keyfile(*r.key));
    }
    auto result =
        import_portable_bundle(core::HomeLayout(h), dir.path() / r.file, r.passphrase, r.key);
    ASSERT_FALSE(result) << r.file;
    EXPECT_EQ(result.error().message(),
              "Invalid configuration: " + (r.error == "FRESH" ? wrong : r.error));
    EXPECT_EQ(tree(h), before) << r.file;
  }
}

// An archive written entry by entry, with a manifest that says whatever the case needs.
struct Crafted {
  // entries is what the archive contains and listed is what its manifest claims. A case lets the
  // two disagree to reach the check it is about.
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<BundleFileEntry> listed;
  bool include_db = false;
  // The entry with this name is marked as a symbolic link, and its content then acts as the link's
  // target.
  std::string symlink_entry;

  // Builds the archive in memory. The libzip source src first receives the archive when it is
  // closed and is then opened again to read the bytes back.
  Bytes build() const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    // The opened archive takes over a reference to src and releases it on closing. This additional
    // reference keeps src alive for the reading below, and zip_source_free gives it back.
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : entries) {
      // With 0 as the last argument libzip neither copies nor frees the content. It reads the
      // buffer when the archive is closed, so entries, and the manifest string below, must stay
      // unchanged until then.
      zip_source_t* s = zip_source_buffer(za, content.data(), content.size(), 0);
      const auto index = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
      if (name == symlink_entry) {
        // For Unix entries the upper 16 bits of the attributes hold the file mode. The octal
        // 0120777 is a symbolic link with all permission bits set.
        zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
      }
    }
    const std::string manifest =
        encode_bundle_manifest({1, "2026-01-01T00:00:00Z", "linux", include_db, listed});
    zip_source_t* m = zip_source_buffer(za, manifest.data(), manifest.size(), 0);
    zip_file_add(za, "bundle_manifest.json", m, ZIP_FL_ENC_UTF_8);
    // Closing is the step that writes the archive into src, so its size can be asked for and its
    // bytes read only after this.
    zip_close(za);
    zip_source_open(src);
    zip_stat_t st;
    zip_source_stat(src, &st);
    Bytes out(st.size);
    zip_source_read(src, out.data(), out.size());
    zip_source_close(src);
    zip_source_free(src);
    zip_error_fini(&error);
    return out;
  }
};

// Makes a truthful manifest row, with digest and size both taken from the content. Cases that need
// a false row write it out by hand and change the field they are about.
BundleFileEntry listed(const std::string& name, const std::string& content) {
  return {name, util::sha256_hex(content), content.size()};
}

TEST(BundleImport, CraftedArchivesAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string ok = "fine";
  // One text is exactly at the limit and the other one byte over it, so both sides of the
  // comparison are tested: the first must import and the second must be refused.
  const std::string big(kMaxEntryBytes, 'a');
  const std::string bigger(kMaxEntryBytes + 1, 'a');
  struct Case {
    const char* what;
    Crafted archive;
    std::string error;
  };
  // Where an archive breaks several rules, the expected text fixes which check answers first. In
  // 'traversal' the entry is also unlisted and the listed file is absent, yet the bad name is
  // reported. In 'holds more than the limit' the manifest claims a permitted size, so the excess
  // shows only in the entry itself.
  std::vector<Case> cases = {
      {"traversal",
       {{{"01_MEMORY/../../evil.md", ok}}, {listed("01_MEMORY/a.md", ok)}},
       "Path traversal in bundle entry rejected: '01_MEMORY/../../evil.md'"},
      {"traversal listed",
       {{}, {listed("../evil.md", ok)}},
       "Path traversal in bundle entry rejected: '../evil.md'"},
      {"unlisted",
       {{{"01_MEMORY/a.md", ok}, {"01_MEMORY/b.md", ok}}, {listed("01_MEMORY/a.md", ok)}},
       "Unmanifested file '01_MEMORY/b.md' in bundle"},
      {"missing",
       {{{"01_MEMORY/a.md", ok}}, {listed("01_MEMORY/a.md", ok), listed("01_MEMORY/b.md", ok)}},
       "Bundle archive is missing files declared in bundle_manifest.json"},
      {"symlink",
       {{{"01_MEMORY/a.md", "/etc/passwd"}},
        {listed("01_MEMORY/a.md", "/etc/passwd")},
        false,
        "01_MEMORY/a.md"},
       "Symlink entry rejected in bundle archive: '01_MEMORY/a.md'"},
      {"duplicate",
       {{{"01_MEMORY/a.md", ok}}, {listed("01_MEMORY/a.md", ok), listed("01_MEMORY/a.md", ok)}},
       "Duplicate manifest entry for '01_MEMORY/a.md'"},
      {"listed too big",
       {{{"01_MEMORY/a.md", ok}}, {{"01_MEMORY/a.md", util::sha256_hex(ok), kMaxEntryBytes + 1}}},
       "Bundle entry '01_MEMORY/a.md' exceeds maximum size limit"},
      {"holds more than the limit",
       {{{"01_MEMORY/a.md", bigger}},
        {{"01_MEMORY/a.md", util::sha256_hex(bigger), kMaxEntryBytes}}},
       "Bundle entry '01_MEMORY/a.md' uncompressed size exceeds limit"},
      {"upper-case digest",
       {{{"01_MEMORY/a.md", ok}}, {{"01_MEMORY/a.md", "A" + util::sha256_hex(ok).substr(1), 4}}},
       "SHA-256 checksum mismatch for '01_MEMORY/a.md': expected A" +
           util::sha256_hex(ok).substr(1) + ", got " + util::sha256_hex(ok)},
      {"size",
       {{{"01_MEMORY/a.md", ok}}, {{"01_MEMORY/a.md", util::sha256_hex(ok), 5}}},
       "Size mismatch for '01_MEMORY/a.md': expected 5, got 4"},
      {"database without include_db",
       {{{"shared.db", ok}}, {listed("shared.db", ok)}},
       "Non-portable entry rejected from bundle: 'shared.db'"},
  };
  // Entries that together declare more than can be held, refused before one is inflated.
  Crafted too_much;
  // The loop runs once more than the quotient, so the declared sizes add up to more than the
  // total. No entry is put into the archive, and the total is still what gets reported, so it is
  // checked before the search for missing files.
  for (std::uint64_t i = 0; i <= kMaxBundleTotalBytes / kMaxEntryBytes; ++i) {
    too_much.listed.push_back(
        {"01_MEMORY/f" + std::to_string(i) + ".md", util::sha256_hex(""), kMaxEntryBytes});
  }
  cases.push_back({"declared total", too_much,
                   "Bundle entries exceed the total uncompressed size limit of 4294967296 bytes"});
  // The home gets a file of its own, so that an unchanged tree means more than a tree that is
  // still empty.
  const fs::path h = dir.path() / "h";
  write(h / "keep.md", "keep");
  const auto before = tree(h);
  for (const auto& c : cases) {
    write_bytes(dir.path() / "c.zorv-bundle", c.archive.build());
    auto r = import_portable_bundle(core::HomeLayout(h), dir.path() / "c.zorv-bundle", std::nullopt,
                                    std::nullopt);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "Invalid configuration: " + c.error) << c.what;
    EXPECT_EQ(tree(h), before) << c.what;
  }
  // Exactly the limit passes.
  write_bytes(dir.path() / "c.zorv-bundle",
              Crafted{{{"01_MEMORY/big.md", big}}, {listed("01_MEMORY/big.md", big)}}.build());
  auto limit = import_portable_bundle(core::HomeLayout(h), dir.path() / "c.zorv-bundle",
                                      std::nullopt, std::nullopt);
  ASSERT_TRUE(limit) << limit.error().message();
  EXPECT_EQ(fs::file_size(h / "01_MEMORY" / "big.md"), kMaxEntryBytes);

  // A bundle file beyond 4 GiB is refused before it is read (a sparse file costs nothing).
  {
    // The unnamed stream creates the file and closes it at once, because resize_file can only
    // extend a file that exists.
    std::ofstream(dir.path() / "huge.zorv-bundle");
    fs::resize_file(dir.path() / "huge.zorv-bundle", kMaxBundleFileBytes + 1);
    auto huge = import_portable_bundle(core::HomeLayout(h), dir.path() / "huge.zorv-bundle",
                                       std::nullopt, std::nullopt);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "Invalid configuration: Bundle file '" +
                                          (dir.path() / "huge.zorv-bundle").string() +
                                          "' exceeds maximum size limit");
  }
  // The limit counts bytes read, of the file at the path itself: through a link,
  // /proc/self/pagemap reports 0 bytes and never ends.
  fs::create_symlink("/proc/self/pagemap", dir.path() / "proc.zorv-bundle");
  auto proc = import_portable_bundle(core::HomeLayout(h), dir.path() / "proc.zorv-bundle",
                                     std::nullopt, std::nullopt);
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().message().find("is a symbolic link"), std::string::npos)
      << proc.error().message();
  // A short file is taken as a plain archive; a target that is a link is refused.
  write(dir.path() / "short.zorv-bundle", "PK");
  auto short_file = import_portable_bundle(core::HomeLayout(h), dir.path() / "short.zorv-bundle",
                                           std::nullopt, std::nullopt);
  ASSERT_FALSE(short_file);
  // Just the beginning is compared; what follows the colon is left open.
  EXPECT_TRUE(short_file.error().message().starts_with(
      "Invalid configuration: Invalid .zorv-bundle archive: "));
  // The folder 01_MEMORY is there because big.md was imported above. The link's target does not
  // exist, so this covers a dangling link: writing through it would create elsewhere.md, which the
  // closing check rules out.
  fs::create_symlink(dir.path() / "elsewhere.md", h / "01_MEMORY" / "a.md");
  write_bytes(dir.path() / "c.zorv-bundle",
              Crafted{{{"01_MEMORY/a.md", ok}}, {listed("01_MEMORY/a.md", ok)}}.build());
  auto through_link = import_portable_bundle(core::HomeLayout(h), dir.path() / "c.zorv-bundle",
                                             std::nullopt, std::nullopt);
  ASSERT_FALSE(through_link);
  // The fault lies in the target home and not in the bundle, so the error has another kind than
  // the configuration errors above.
  EXPECT_EQ(through_link.error().kind(), CoreError::Kind::PathContainment);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.md"));
}

// Every target is checked before the first write, so a bundle whose later entry would be
// written through a link restores none of the entries before it either.
TEST(BundleImport, ALinkAnywhereWritesNothing) {
  TempDir dir;
  const fs::path h = dir.path() / "h";
  write(h / "keep.md", "keep");
  write(dir.path() / "outside" / "x.md", "outside");
  fs::create_directories(h / "01_MEMORY");
  // Two kinds of link are laid out. The first is a folder in the middle of a path, through which
  // x.md outside would be overwritten. The second is the last part of a path and dangles, so a
  // write through it would create absent.md.
  fs::create_symlink(dir.path() / "outside", h / "01_MEMORY" / "out");
  fs::create_symlink(dir.path() / "absent.md", h / "01_MEMORY" / "gone.md");
  const auto before = tree(h);
  for (const char* linked : {"01_MEMORY/out/x.md", "01_MEMORY/gone.md"}) {
    SCOPED_TRACE(linked);
    // first.md comes first in both the archive and the manifest, and its target is free of links.
    // If targets were checked one at a time during writing, it would already be on disk when the
    // linked entry was refused.
    Crafted archive{{{"00_CORE/first.md", "first"}, {linked, "new"}},
                    {listed("00_CORE/first.md", "first"), listed(linked, "new")}};
    write_bytes(dir.path() / "c.zorv-bundle", archive.build());
    auto r = import_portable_bundle(core::HomeLayout(h), dir.path() / "c.zorv-bundle", std::nullopt,
                                    std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::PathContainment);
    EXPECT_EQ(tree(h), before);
    EXPECT_FALSE(fs::exists(h / "00_CORE" / "first.md"));
    EXPECT_EQ(read(dir.path() / "outside" / "x.md"), "outside");
    EXPECT_FALSE(fs::exists(dir.path() / "absent.md"));
  }
}

TEST(BundleExportImport, ModelsToFetchAgainAndALocalModelThatIsGone) {
  TempDir dir;
  const core::HomeLayout source(dir.path() / "source");
  // The source home holds nothing but this empty model folder. No weights are needed for the model
  // to be listed as missing after the import.
  fs::create_directories(source.root() / "models" / "embed" / "bge-m3");
  auto exported = export_portable_bundle(source, dir.path() / "m.zorv-bundle", {});
  ASSERT_TRUE(exported) << exported.error().message();

  const core::HomeLayout target(dir.path() / "target");
  fs::create_directories(target.root());
  // The configuration names a model file that does not exist in the target. The import has to
  // notice this and fall back to InstantLight with reranking switched off, which is checked
  // further down.
  models::ModelConfig local;
  local.mode = models::LocalModelConfig{dir.path() / "elsewhere" / "model.onnx"};
  local.rerank_enabled = true;
  ASSERT_TRUE(models::save_model_config(local, target));
  auto imported =
      import_portable_bundle(target, dir.path() / "m.zorv-bundle", std::nullopt, std::nullopt);
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->missing_models.size(), 1u);
  EXPECT_EQ(imported->missing_models[0].id, "BAAI/bge-m3");
  auto pending = storage::get_app_setting(target, "pending_model_redownload");
  // There are two layers to test: first whether the read itself worked, then whether the setting
  // has a row. Only after both may the text be taken with the double star below.
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(**pending, hints_to_compact_json(imported->missing_models));
  auto repaired = models::load_model_config(target);
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(std::holds_alternative<models::InstantLight>(repaired->mode));
  EXPECT_FALSE(repaired->rerank_enabled);
  // Only the tail of the JSON is compared. The display name and the kind come from the report
  // itself, so their wording may change without breaking the test, while the order of the fields
  // and the download address are fixed.
  EXPECT_TRUE(bundle_import_report_to_json(*imported).ends_with(
      "\"manifest_schema_version\":1,\"missing_models\":[{\"id\":\"BAAI/bge-m3\","
      "\"display_name\":\"" +
      imported->missing_models[0].display_name + "\",\"kind\":\"" +
      imported->missing_models[0].kind +
      "\",\"download_url\":\"https://huggingface.co/BAAI/bge-m3\"}]}"));

  // With the model folder present, nothing is missing and the stored list stays as it was.
  fs::create_directories(target.root() / "models" / "rerank" / "bge-m3");
  // The folder just made lies under rerank, while the source had the model under embed. The model
  // counts as present all the same.
  auto again =
      import_portable_bundle(target, dir.path() / "m.zorv-bundle", std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->missing_models.empty());
  EXPECT_EQ(**storage::get_app_setting(target, "pending_model_redownload"),
            hints_to_compact_json(imported->missing_models));
}

// Serves both to save a configuration and to state the expected one. With nullopt as the key it
// gives the form in which no key may be attached to the endpoint.
models::ModelConfig api_config(const std::string& endpoint, std::optional<std::string> key) {
  models::ApiModelConfig api;
  api.endpoint_url = endpoint;
  api.api_key = std::move(key);
  api.embed_model = "ok";
  return models::ModelConfig{std::move(api), std::nullopt, false};
}

// This home's API key was stored for its endpoint. A restored configuration that names another
// endpoint is given no key, now or at the next start, and no request to it carries one; one
// that names the same endpoint keeps the key. The key is written to no restored file.
TEST(BundleExportImport, TheApiKeyStaysWithTheEndpointItWasStoredFor) {
  // One stub server answers under both paths, so the request to either endpoint succeeds and its
  // path tells which of them was used.
  test::StubServer stub;
  const std::string key = "sk-this-home-0123456789abcdef";
  const std::string mine = stub.url("/mine/v1");
  // The first turn restores a configuration for a foreign endpoint, the second one for the
  // target's own. The expected values below differ only through same.
  for (const std::string& restored : {stub.url("/theirs/v1"), mine}) {
    const bool same = restored == mine;
    SCOPED_TRACE(restored);
    TempDir dir;
    const core::HomeLayout source(dir.path() / "source");
    // The source is saved without a key, so a key found in the target after the import can only be
    // the one the target had before.
    ASSERT_TRUE(models::save_model_config(api_config(restored, std::nullopt), source));
    ASSERT_TRUE(export_portable_bundle(source, dir.path() / "b.zorv-bundle", {.include_db = true}));

    const core::HomeLayout target(dir.path() / "target");
    ASSERT_TRUE(models::save_model_config(api_config(mine, key), target));
    auto imported =
        import_portable_bundle(target, dir.path() / "b.zorv-bundle", std::nullopt, std::nullopt);
    ASSERT_TRUE(imported) << imported.error().message();

    const auto want = api_config(restored, same ? std::optional(key) : std::nullopt);
    auto loaded = models::load_model_config(target);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, want);
    // The loaded configuration, the separately stored key, the settings row and models.json are
    // checked one by one, because they are different ways for a later start to come by the key.
    EXPECT_EQ(*models::read_stored_api_key(target), same ? std::optional(key) : std::nullopt);
    const auto row = storage::get_app_setting(target, models::kModelsConfigSetting);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, *models::model_config_to_json(want));
    EXPECT_EQ(read(target.root() / "models.json"), **row + "\n");
    // This call stands for the next start of the program, which must arrive at the same
    // configuration as the load right after the import.
    auto next = models::load_or_init_model_config(target, compute::MachineProfile{});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, want);

    ASSERT_TRUE(models::embed_texts(*models::new_embedder(*loaded), {"a"}));
    // The stub returns here the path and the authorization header of the embedding request just
    // made, so what was really sent is checked and not just what was configured.
    const auto last =
        Json::parse(platform::http_get(stub.url("/last"), std::chrono::seconds(2))->body);
    EXPECT_EQ(last["path"], (same ? "/mine" : "/theirs") + std::string("/v1/embeddings"));
    if (same) {
      EXPECT_EQ(last["authorization"], "Bearer " + key);
    } else {
      // Without a key the header must be absent altogether, not present with an empty value.
      EXPECT_TRUE(last["authorization"].is_null()) << last["authorization"];
    }
  }
}

// A restore that fails after it has replaced the database leaves the key with its endpoint too.
TEST(BundleImport, AFailureAfterTheDatabaseIsRestoredStillKeepsTheKeyFromTheNewEndpoint) {
  TempDir dir;
  const core::HomeLayout source(dir.path() / "source");
  ASSERT_TRUE(
      models::save_model_config(api_config("http://127.0.0.1:9/theirs", std::nullopt), source));
  const fs::path copy = dir.path() / "copy.db";
  // A copy is read instead of shared.db itself, because with a write-ahead log the latest rows of
  // a SQLite database may lie outside its main file.
  ASSERT_TRUE(storage::copy_database(source.root() / "shared.db", copy));
  const std::string db = read(copy);
  // The last value sets include_db. Without it the name shared.db would be refused, and the import
  // would fail before it had restored anything.
  Crafted crafted{{{"shared.db", db}, {"01_MEMORY/a.md", "x"}},
                  {listed("shared.db", db), listed("01_MEMORY/a.md", "x")},
                  true};
  write_bytes(dir.path() / "c.zorv-bundle", crafted.build());

  const core::HomeLayout target(dir.path() / "target");
  ASSERT_TRUE(models::save_model_config(
      api_config("http://127.0.0.1:9/mine", "sk-kept-apart-0123456789"), target));
  // A folder where the file goes: its write fails once the database is in place.
  fs::create_directories(target.root() / "01_MEMORY" / "a.md");
  // The folder is not a link, so it passes the check of the targets that precedes the first write.
  // The failure comes when a.md itself is to be written, which is the moment this test needs.
  ASSERT_FALSE(
      import_portable_bundle(target, dir.path() / "c.zorv-bundle", std::nullopt, std::nullopt));
  // Although the import reported an error, the database from the bundle is in place, so the
  // foreign endpoint is the one loaded. The target's own key must be gone from the configuration
  // and from the key store.
  const auto want = api_config("http://127.0.0.1:9/theirs", std::nullopt);
  EXPECT_EQ(*models::load_model_config(target), want);
  EXPECT_EQ(*models::read_stored_api_key(target), std::nullopt);
}

TEST(BundleExportImport, OversizedFileEndsTheExport) {
  TempDir dir;
  // One byte over the limit ends the whole export; the file is not just left out. The final check
  // makes sure that no partial bundle stays behind.
  write(dir.path() / "01_MEMORY" / "huge.md", std::string(kMaxEntryBytes + 1, 'x'));
  auto r = export_portable_bundle(core::HomeLayout(dir.path()), dir.path() / "o.zorv-bundle", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid configuration: Bundle entry '01_MEMORY/huge.md' exceeds maximum size limit");
  EXPECT_FALSE(fs::exists(dir.path() / "o.zorv-bundle"));
}

TEST(BundleExportImport, DatabasesTravelConsistently) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "agents");
  {
    // The inner block closes this connection before the writer opens its own. In WAL mode readers
    // and a writer do not block each other, so the export can read while commits go on.
    auto db = storage::Connection::open(home / "shared.db", storage::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x BLOB);"));
  }
  // A writer commits all through the export.
  std::atomic<bool> stop{false};
  // Counts successful commits in the writer thread while the test thread waits on it, so it has to
  // be atomic.
  std::atomic<int> commits{0};
  std::thread writer([&] {
    auto db = storage::Connection::open(home / "shared.db", storage::OpenMode::ReadWriteCreate);
    if (!db) return;
    (void)db->exec("PRAGMA busy_timeout=5000");
    while (!stop) {
      // A failed insert is not counted and the loop simply tries again. The 2048 random bytes make
      // the database grow steadily while it is being copied.
      if (db->exec("INSERT INTO t VALUES (randomblob(2048))")) ++commits;
    }
  });
  while (commits < 50) std::this_thread::yield();
  // At least fifty commits have been made by now, so the table has rows and the writer is known to
  // be at work when the copy is taken.
  auto exported = export_portable_bundle(core::HomeLayout(home), dir.path() / "db.zorv-bundle",
                                         {.include_db = true});
  // The writer is stopped and joined before the first ASSERT that follows. A failed ASSERT returns
  // from the test, and destroying a std::thread that is still joinable terminates the whole
  // program.
  stop = true;
  writer.join();
  ASSERT_TRUE(exported) << exported.error().message();
  // The folder agents is empty, so shared.db is the one database there is to include.
  EXPECT_EQ(exported->db_files_included, 1u);

  // Restored over a store that another connection holds open: it reads the bundle's rows.
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  // This connection stays open across the import. The restored content has to reach it, which
  // moving a new file over the path would not do: the connection would go on reading the old file.
  auto live = storage::Connection::open(other / "shared.db", storage::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(live);
  ASSERT_TRUE(
      live->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x BLOB); INSERT INTO t VALUES (1);"));
  auto imported = import_portable_bundle(core::HomeLayout(other), dir.path() / "db.zorv-bundle",
                                         std::nullopt, std::nullopt);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->db_files_extracted, 1u);
  EXPECT_TRUE(*storage::database_is_intact(other / "shared.db"));
  // The type of the smallest value tells old rows from new. SQLite sorts integers before blobs, so
  // if the row holding 1 had survived, min(x) would be an integer; blob means that only rows from
  // the bundle are left.
  auto count = live->prepare("SELECT count(*), typeof(min(x)) FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(*count->step());
  // How many rows the bundle holds depends on how far the writer got, so no exact number can be
  // expected.
  EXPECT_GT(*count->column_int64(0), 0);
  EXPECT_EQ(*count->column_text(1), "blob");

  // The bundle holds the memory and the databases: the owner's only, whatever the umask.
  EXPECT_EQ(fs::status(dir.path() / "db.zorv-bundle").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  // The import leaves nothing in the home but what it restored: no copy, journal, -wal or -shm.
  for (const auto& e : fs::recursive_directory_iterator(other)) {
    // The marker is looked for anywhere in the name, so a temporary copy with -wal or -shm after
    // it is found as well.
    EXPECT_EQ(e.path().filename().string().find(".restore.tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace zorv::bundle

namespace zorv::bundle {
namespace {

// The vault against an independent implementation (the @noble packages under Node).
class BundleVaultCross : public ::testing::Test {
 protected:
  // A missing script or a missing Node makes the test fail instead of being skipped. A fatal
  // failure in SetUp also keeps the test body from running.
  void SetUp() override {
    script_ = fs::path(ZORV_TEST_FIXTURES_DIR) / ".." / ".." / ".." / "tests" / "e2e" /
              "bundle_vault_cross.mjs";
    ASSERT_TRUE(fs::exists(script_));
    ASSERT_EQ(std::system("node --version >/dev/null 2>&1"), 0) << "node is needed";
  }
  // The arguments go through the shell, so paths are passed through q first. Both output streams
  // end in node.out, which holds the result on success and the error text otherwise. The next call
  // overwrites it, so it has to be read before that.
  int node(const std::string& args) const {
    return std::system(("node '" + script_.string() + "' " + args + " >'" +
                        (dir_.path() / "node.out").string() + "' 2>&1")
                           .c_str());
  }
  // Single quotes keep the shell from splitting or expanding the path, provided the path contains
  // no single quote itself.
  std::string q(const fs::path& p) const { return "'" + p.string() + "'"; }
  fs::path script_;
  TempDir dir_;
};

TEST_F(BundleVaultCross, EachSideOpensTheOther) {
  const Bytes archive = bytes("cross-implementation archive \x01\x02");
  write_bytes(dir_.path() / "archive", archive);
  for (const bool pq : {false, true}) {
    // In the first turn the key path is not used, since nullopt is passed in its place. The second
    // turn creates ours.zorv-pqkey, which is still needed after the loop.
    const fs::path key = dir_.path() / (pq ? "ours.zorv-pqkey" : "none");
    auto ours = vault_v2_encrypt(archive, "pass phrase", pq ? std::optional(key) : std::nullopt);
    ASSERT_TRUE(ours);
    write_bytes(dir_.path() / "ours.env", ours->envelope);
    // The script gets the envelope, the passphrase and the output path, and the key file as a
    // fourth argument when there is a second factor.
    ASSERT_EQ(node("open " + q(dir_.path() / "ours.env") + " 'pass phrase' " +
                   q(dir_.path() / "theirs.out") + (pq ? " " + q(key) : "")),
              0)
        << read(dir_.path() / "node.out");
    EXPECT_EQ(read_bytes(dir_.path() / "theirs.out"), archive) << pq;

    const fs::path their_key = dir_.path() / "theirs.zorv-pqkey";
    // In this direction the script writes the envelope and, with a second factor, the key file
    // too. So the decoding of key files is also tested on one that this program did not write.
    ASSERT_EQ(node("write " + q(dir_.path() / "archive") + " 'pass phrase' " +
                   q(dir_.path() / "theirs.env") + (pq ? " " + q(their_key) : "")),
              0)
        << read(dir_.path() / "node.out");
    auto opened = vault_v2_decrypt(read_bytes(dir_.path() / "theirs.env"), "pass phrase",
                                   pq ? std::optional(their_key) : std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->archive, archive);
    EXPECT_EQ(opened->cipher_suite, pq ? kVaultReaderSuitePq : kVaultReaderSuite);
  }
  // Seed to encapsulation key agrees.
  const auto file = decode_pq_keyfile(read(dir_.path() / "ours.zorv-pqkey"));
  ASSERT_TRUE(file);
  // The script derives the encapsulation key from the seed alone and prints it in hex. If the two
  // sides expanded a seed differently, a key file could not be shared between them.
  ASSERT_EQ(node("ek " + file->decapsulation_seed_hex), 0);
  std::string theirs = read(dir_.path() / "node.out");
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  EXPECT_EQ(theirs, file->encapsulation_key_hex);
}

}  // namespace
}  // namespace zorv::bundle
