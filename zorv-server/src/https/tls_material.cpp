/*
 * Writes the certificate and private key files that a TLS listener on a given bind address needs,
 * and reports their paths. Control enters at prepare_tls_material, which checks the address,
 * derives a DNS host name and the file names from it, and then runs mkcert, signs with a local CA,
 * or falls back from the first to the second, depending on the mode. The local CA is kept on disk
 * and reused between calls, while the leaf key and certificate are made anew on each call that
 * takes that path. Failures travel back as Result values, and OpenSSL objects that outlive a
 * helper are held in unique_ptr.
 */
#include "https/tls_material.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace zorv::https {

namespace fs = std::filesystem;

namespace {

// Both CA names end up in the issuer field of each leaf. Changing either one makes new leaves stop
// matching a CA certificate already on disk, because an existing CA file is not rewritten.
constexpr std::string_view kCaCommonName = "Zorv Local Development CA";
constexpr std::string_view kCaOrganisation = "Zorv";
constexpr std::string_view kLeafCommonName = "Zorv local server";
// Written as YYYYMMDDHHMMSSZ. ASN1_TIME_set_string_X509 picks the encoding X.509 requires: UTCTime
// for years up to 2049, as here, and GeneralizedTime from 2050, as for the end date.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";
constexpr std::chrono::milliseconds kMkcertTimeout{60'000};

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reports the oldest error in this thread's OpenSSL queue and empties the rest, so leftovers
// cannot turn up in a later, unrelated message. With an empty queue the message is `what` alone.
CoreError openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return CoreError::config(code != 0 ? fmt::format("{}: {}", what, buf) : std::string(what));
}

Result<KeyPtr> new_key() {
  KeyPtr key(EVP_EC_gen("P-384"));
  if (!key) return fail(openssl_error("key generation failed"));
  return key;
}

// What a memory BIO holds.
std::string mem_text(BIO* bio) {
  // The pointer refers to the BIO's own buffer, which has no terminating null. The text is
  // therefore copied by length, and that must happen before the BIO is freed.
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // PKCS#8, unencrypted.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openssl_error("key encoding failed"));
  }
  return mem_text(bio.get());
}

Result<std::string> cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return fail(openssl_error("certificate encoding failed"));
  }
  return mem_text(bio.get());
}

Result<KeyPtr> parse_key(const std::string& pem) {
  // This BIO reads straight from the bytes of `pem` without copying them, so the string has to
  // outlive the parse.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(openssl_error("the local CA key could not be parsed"));
  return key;
}

// Appends one entry (-1 is the end, 0 starts a new component), so call order becomes the order
// inside the name. The length is passed explicitly, so `value` needs no terminating null.
bool add_name(X509_NAME* name, const char* field, std::string_view value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets the extension text refer to certificates: "hash" is computed from the public
  // key of `cert`, and "keyid" is taken from the subject key identifier of `issuer`. Both must
  // already be in place when this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is released here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// Version 3, random serial, the fixed validity, `subject` and the public key of `key`.
Result<X509Ptr> cert_skeleton(EVP_PKEY* key) {
  // The version field counts from zero, so 2 means version 3, which extensions require.
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail(openssl_error("certificate"));
  // 127 random bits fit in 16 bytes with the top bit clear, so the serial is never negative and
  // stays below the 20 byte limit for certificates. It is written directly into the certificate's
  // own serial field.
  BIGNUM* serial = BN_new();
  const bool serial_ok = serial != nullptr &&
                         BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                         BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  // Freed before the result is checked so both outcomes release it; BN_free accepts null.
  BN_free(serial);
  if (!serial_ok) return fail(openssl_error("certificate serial"));
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return fail(openssl_error("certificate fields"));
  }
  return cert;
}

// The CA certificate: rebuilt from its fixed fields and key whenever it signs, so a leaf
// chains to the certificate on disk as long as the key file belongs to it.
Result<X509Ptr> make_ca_cert(EVP_PKEY* ca_key) {
  // A rebuilt certificate has a new serial and signature, so it differs from the file on disk.
  // Leaves still chain because they refer to the CA by name and key identifier, and both stay the
  // same for the same key.
  auto cert = cert_skeleton(ca_key);
  if (!cert) return cert;
  X509* c = cert->get();
  // This points into the certificate, so add_name edits the subject in place. The issuer is set
  // from a copy of it, which is why both names must be added first.
  X509_NAME* name = X509_get_subject_name(c);
  if (!add_name(name, "CN", kCaCommonName) || !add_name(name, "O", kCaOrganisation) ||
      X509_set_issuer_name(c, name) != 1 ||
      !add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_ext(c, c, NID_subject_key_identifier, "hash")) {
    return fail(openssl_error("CA certificate fields"));
  }
  // Signing comes last because the signature covers all the fields and extensions; a later change
  // would invalidate it. X509_sign returns the signature size, or 0 on failure.
  if (X509_sign(c, ca_key, EVP_sha384()) == 0) return fail(openssl_error("CA signing failed"));
  return cert;
}

Result<X509Ptr> make_leaf_cert(EVP_PKEY* leaf_key, X509* ca_cert, EVP_PKEY* ca_key,
                               const std::string& host, const IpAddress& bind_ip) {
  auto cert = cert_skeleton(leaf_key);
  if (!cert) return cert;
  X509* c = cert->get();
  const std::string san =
      fmt::format("DNS:{},DNS:localhost,IP:{},IP:127.0.0.1", host, bind_ip.to_string());
  if (!add_name(X509_get_subject_name(c), "CN", kLeafCommonName) ||
      X509_set_issuer_name(c, X509_get_subject_name(ca_cert)) != 1 ||
      !add_ext(c, ca_cert, NID_subject_alt_name, san) ||
      !add_ext(c, ca_cert, NID_ext_key_usage, "serverAuth") ||
      !add_ext(c, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_ext(c, ca_cert, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(c, ca_cert, NID_subject_key_identifier, "hash") ||
      !add_ext(c, ca_cert, NID_authority_key_identifier, "keyid")) {
    return fail(openssl_error("leaf certificate fields"));
  }
  if (X509_sign(c, ca_key, EVP_sha384()) == 0) return fail(openssl_error("leaf signing failed"));
  return cert;
}

// Does not throw on a failed lookup: the error is swallowed and the file counts as absent.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool valid_utf8_path(const fs::path& p) {
  // Paths are byte strings here; the child takes them as arguments, so they must be UTF-8.
  return util::is_valid_utf8(p.native());
}

Status try_mkcert(const fs::path& cert, const fs::path& key, const std::string& host,
                  const IpAddress& bind_ip) {
  if (!valid_utf8_path(cert)) return fail(CoreError::config("Non-UTF8 cert path"));
  if (!valid_utf8_path(key)) return fail(CoreError::config("Non-UTF8 key path"));
  platform::ProcessRequest request;
  // The two options name the output files; the remaining arguments are the names and addresses the
  // certificate should cover, the same four as in the local CA leaf.
  request.argv = {"mkcert", "-cert-file",        cert.string(), "-key-file", key.string(),
                  host,     bind_ip.to_string(), "localhost",   "127.0.0.1"};
  // mkcert finds its root through these.
  request.inherit_env = {"PATH", "HOME", "CAROOT", "XDG_DATA_HOME"};
  request.timeout = kMkcertTimeout;
  auto ran = platform::run_process(request);
  if (!ran) return fail(ran.error());
  if (ran->exit_code != 0) {
    // A signal takes precedence in the message; otherwise exit code 1 reads "mkcert exited with
    // exit status: 1".
    const std::string how = ran->signal ? fmt::format("signal: {}", *ran->signal)
                                        : fmt::format("exit status: {}", ran->exit_code);
    return fail(CoreError::config(fmt::format("mkcert exited with {}", how)));
  }
  if (!file_exists(cert) || !file_exists(key)) {
    return fail(CoreError::config("mkcert did not produce cert/key files"));
  }
  return {};
}

Result<TlsMaterial> local_ca_material(const fs::path& dir, const fs::path& cert_path,
                                      const fs::path& key_path, const std::string& host,
                                      const IpAddress& bind_ip) {
  const fs::path ca_cert_path = dir / kLocalCaCertFile;
  const fs::path ca_key_path = dir / kLocalCaKeyFile;

  // A new CA signs with the key and certificate it was just made with; an existing one is
  // rebuilt from its saved key.
  KeyPtr ca_key;
  X509Ptr ca;
  // The pair is only usable together, so if either file is missing both are replaced. Clients that
  // trusted the former CA must then trust the new one.
  if (!file_exists(ca_cert_path) || !file_exists(ca_key_path)) {
    auto key = new_key();
    if (!key) return fail(key.error());
    auto made = make_ca_cert(key->get());
    if (!made) return fail(made.error());
    auto ca_pem = cert_pem(made->get());
    if (!ca_pem) return fail(ca_pem.error());
    auto pem = key_pem(key->get());
    if (!pem) return fail(pem.error());
    // Both PEM texts exist by now, so an encoding failure leaves the disk untouched.
    if (auto ok = util::write_file_atomic(ca_cert_path, *ca_pem); !ok) return fail(ok.error());
    if (auto ok = util::write_file_atomic(ca_key_path, *pem, util::kSecretFileMode); !ok) {
      return fail(ok.error());
    }
    ca_key = std::move(*key);
    ca = std::move(*made);
  } else {
    // Only the key is read back; the certificate file is neither parsed nor changed.
    auto text = util::read_file(ca_key_path);
    if (!text) return fail(text.error());
    auto parsed = parse_key(*text);
    if (!parsed) return fail(parsed.error());
    auto rebuilt = make_ca_cert(parsed->get());
    if (!rebuilt) return fail(rebuilt.error());
    ca_key = std::move(*parsed);
    ca = std::move(*rebuilt);
  }

  auto leaf_key = new_key();
  if (!leaf_key) return fail(leaf_key.error());
  auto leaf = make_leaf_cert(leaf_key->get(), ca.get(), ca_key.get(), host, bind_ip);
  if (!leaf) return fail(leaf.error());
  auto leaf_pem = cert_pem(leaf->get());
  if (!leaf_pem) return fail(leaf_pem.error());
  auto leaf_key_pem = key_pem(leaf_key->get());
  if (!leaf_key_pem) return fail(leaf_key_pem.error());
  // Replaces what an earlier call wrote for the same address. The file holds the leaf alone,
  // without the CA certificate.
  if (auto ok = util::write_file_atomic(cert_path, *leaf_pem); !ok) return fail(ok.error());
  if (auto ok = util::write_file_atomic(key_path, *leaf_key_pem, util::kSecretFileMode); !ok) {
    return fail(ok.error());
  }
  return TlsMaterial{cert_path, key_path, host, ca_cert_path, TlsSource::LocalCa};
}

}  // namespace

std::string_view tls_source_name(TlsSource source) noexcept {
  return source == TlsSource::Mkcert ? "mkcert" : "local_ca";
}

// Colons cannot appear in a DNS label, so IPv6 text such as fe80::1 becomes fe80--1 in front of
// the domain. IPv4 text keeps its dots.
std::string wildcard_dns_host(const IpAddress& ip) {
  std::string text = ip.to_string();
  if (ip.is_v6()) {
    for (auto& c : text) {
      if (c == ':') c = '-';
    }
  }
  return fmt::format("{}.{}", text, kWildcardDnsDomain);
}

Result<TlsMaterial> prepare_tls_material(const core::HomeLayout& home, const IpAddress& bind_ip,
                                         TlsMode mode) {
  if (auto ok = validate_bind_ip(bind_ip); !ok) return fail(ok.error());
  const fs::path dir = home.certs_dir();
  if (auto made = util::create_dirs(dir); !made) return fail(made.error());

  const std::string host = wildcard_dns_host(bind_ip);
  // Appended as text rather than through replace_extension, which would cut the host at its last
  // dot. Each bind address gets its own pair of files.
  const fs::path cert_path = dir / (host + ".pem");
  const fs::path key_path = dir / (host + "-key.pem");

  if (mode != TlsMode::LocalCa) {
    // The mkcert error itself is dropped here. Mkcert mode then fails with a general message, and
    // a mode that is neither Mkcert nor LocalCa carries on to the local CA.
    if (try_mkcert(cert_path, key_path, host, bind_ip)) {
      // mkcert writes the key with its own mode; keep it to the owner like ours.
      std::error_code ec;
      fs::permissions(key_path, static_cast<fs::perms>(util::kSecretFileMode),
                      fs::perm_options::replace, ec);
      // No CA path is returned, since the root belongs to mkcert and is not looked up here.
      return TlsMaterial{cert_path, key_path, host, std::nullopt, TlsSource::Mkcert};
    }
    if (mode == TlsMode::Mkcert) {
      return fail(
          CoreError::config("TlsMode::Mkcert requested but `mkcert` failed or is not installed"));
    }
  }
  return local_ca_material(dir, cert_path, key_path, host, bind_ip);
}

}  // namespace zorv::https
