/*
 * Checks the certificate files that prepare_tls_material leaves for an address, made either by a
 * local CA or by the mkcert program. Each test works in its own temporary home, and helpers read
 * the results back with OpenSSL to check the signature and the subject names. The mkcert cases put
 * shell scripts first on PATH in place of the real program. Steps within a test build on the files
 * left by the steps before them, so their order matters.
 */
#include "https/tls_material.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "temp_home.hpp"
#include "util/files.hpp"

namespace zorv::https {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so pass valid address literals.
IpAddress ip(std::string_view text) {
  return *IpAddress::parse(text);
}

// Permission bits without the file type. The struct starts zeroed, so a failed stat gives 0, which
// does not equal the expected 0600.
unsigned file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::shared_ptr<X509> read_cert(const fs::path& p) {
  const auto pem = *util::read_file(p);
  // The BIO reads pem in place without copying it, so pem must outlive it. The parsed certificate
  // has its own memory and may be returned.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<X509>(cert, X509_free);
}

// True when the leaf chains to this CA. The CA is the one certificate added to the store and no
// intermediates are passed, so a leaf signed by an earlier CA fails.
bool verifies(const fs::path& leaf, const fs::path& ca) {
  auto leaf_cert = read_cert(leaf);
  auto ca_cert = read_cert(ca);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca_cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf_cert.get(), nullptr);
  // The call can also return a negative value on error, which a plain truth test would take for
  // success.
  const bool ok = X509_verify_cert(ctx) == 1;
  // The context refers to the store and the leaf, so it is freed before them.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

// Returns the DNS and IP subject alternative names as text, in certificate order, so that tests
// can compare the order too.
std::vector<std::string> alt_names(const fs::path& leaf) {
  auto cert = read_cert(leaf);
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  // Without the extension names is null and its count is -1, so the loop is skipped and the list
  // comes back empty.
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD) {
      std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.iPAddress)),
                      ASN1_STRING_length(n->d.iPAddress));
      char text[64] = {};
      inet_ntop(raw.size() == 4 ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
      out.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Puts a directory first on PATH for the test's duration.
class ScopedPath {
 public:
  // The old PATH stays behind the new directory, since the scripts still need system programs such
  // as dirname.
  explicit ScopedPath(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The execute permission is set after writing; without it the script could not be run by name. A
// failed ASSERT leaves this helper but not the calling test.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(util::write_file_in_place(path, "#!/bin/sh\n" + body));
  fs::permissions(path, fs::perms::owner_all);
}

TEST(TlsMaterial, WildcardHostNames) {
  EXPECT_EQ(wildcard_dns_host(ip("192.168.1.20")), "192.168.1.20.sslip.io");
  // Colons become dashes one for one, so "::" gives "--", while the dots of an IPv4 address stay.
  EXPECT_EQ(wildcard_dns_host(ip("fe80::1")), "fe80--1.sslip.io");
}

TEST(TlsMaterial, LocalCaIsMadeOnceAndSignsEveryLeaf) {
  zorv::testing::TempHome home;
  const fs::path certs = home.layout().certs_dir();
  auto first = prepare_tls_material(home.layout(), ip("10.0.0.5"), TlsMode::LocalCa);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->source, TlsSource::LocalCa);
  EXPECT_EQ(first->host, "10.0.0.5.sslip.io");
  EXPECT_EQ(first->cert_path, certs / "10.0.0.5.sslip.io.pem");
  EXPECT_EQ(first->key_path, certs / "10.0.0.5.sslip.io-key.pem");
  EXPECT_EQ(first->ca_cert_path, certs / "zorv-local-ca.pem");
  // Certificate and key for the leaf and for the CA: four entries, so no temporary file is left
  // behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(certs), fs::directory_iterator{}), 4);
  EXPECT_EQ(file_mode(first->key_path), 0600u);
  EXPECT_EQ(file_mode(certs / "zorv-local-ca-key.pem"), 0600u);
  EXPECT_TRUE(verifies(first->cert_path, *first->ca_cert_path));
  // The order is host name, localhost, the requested address, loopback.
  EXPECT_EQ(alt_names(first->cert_path),
            (std::vector<std::string>{"10.0.0.5.sslip.io", "localhost", "10.0.0.5", "127.0.0.1"}));
  EXPECT_NE(util::read_file(first->key_path)->find("BEGIN PRIVATE KEY"), std::string::npos);

  const auto ca_before = *util::read_file(certs / "zorv-local-ca.pem");
  const auto leaf_before = *util::read_file(first->cert_path);
  // Certificates are replaced whole: a reader of the old file keeps it intact.
  fs::create_hard_link(first->cert_path, home.layout().root() / "held-leaf.pem");
  // A hard link shares the file itself, not its name. Writing in place would change the held copy
  // too, while putting a new file under the old name leaves it alone.
  fs::create_hard_link(certs / "zorv-local-ca.pem", home.layout().root() / "held-ca.pem");
  auto second = prepare_tls_material(home.layout(), ip("10.0.0.5"), TlsMode::LocalCa);
  ASSERT_TRUE(second);
  EXPECT_EQ(*util::read_file(home.layout().root() / "held-leaf.pem"), leaf_before);
  EXPECT_EQ(file_mode(second->key_path), 0600u);
  EXPECT_EQ(*util::read_file(certs / "zorv-local-ca.pem"), ca_before);
  // A second call signs a new leaf but keeps the CA, so clients that trust the CA need no change.
  EXPECT_NE(*util::read_file(second->cert_path), leaf_before);
  EXPECT_TRUE(verifies(second->cert_path, *second->ca_cert_path));

  // Losing the CA key renews the CA.
  fs::remove(certs / "zorv-local-ca-key.pem");
  // The old CA certificate is still there, but without its key it cannot sign. A new pair is made,
  // and the new leaf must verify against the new CA.
  auto third = prepare_tls_material(home.layout(), ip("10.0.0.5"), TlsMode::LocalCa);
  ASSERT_TRUE(third);
  EXPECT_NE(*util::read_file(certs / "zorv-local-ca.pem"), ca_before);
  EXPECT_EQ(*util::read_file(home.layout().root() / "held-ca.pem"), ca_before);
  EXPECT_EQ(file_mode(certs / "zorv-local-ca-key.pem"), 0600u);
  EXPECT_TRUE(verifies(third->cert_path, *third->ca_cert_path));

  // An unusable CA key is an error and nothing is rewritten.
  ASSERT_TRUE(util::write_file_in_place(certs / "zorv-local-ca-key.pem", "not a key"));
  // Unlike a missing key, a key that cannot be parsed does not lead to a new CA.
  EXPECT_FALSE(prepare_tls_material(home.layout(), ip("10.0.0.5"), TlsMode::LocalCa));
  EXPECT_EQ(*util::read_file(certs / "zorv-local-ca-key.pem"), "not a key");
}

TEST(TlsMaterial, Ipv6AddressKeepsItsFormInTheCertificate) {
  zorv::testing::TempHome home;
  auto m = prepare_tls_material(home.layout(), ip("fe80::1"), TlsMode::LocalCa);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->host, "fe80--1.sslip.io");
  EXPECT_EQ(alt_names(m->cert_path),
            (std::vector<std::string>{"fe80--1.sslip.io", "localhost", "fe80::1", "127.0.0.1"}));
  // The unspecified address is refused, even though it parses.
  EXPECT_FALSE(prepare_tls_material(home.layout(), ip("0.0.0.0"), TlsMode::LocalCa));
}

TEST(TlsMaterial, MkcertIsUsedWhenItWorksAndAutoFallsBackOtherwise) {
  zorv::testing::TempHome home;
  const fs::path bin = home.root() / "bin";
  ScopedPath path(bin);
  const auto cert = home.layout().certs_dir() / "127.0.0.1.sslip.io.pem";
  const std::string kMkcertFailed =
      "TlsMode::Mkcert requested but `mkcert` failed or is not installed";

  // Not installed.
  auto missing = prepare_tls_material(home.layout(), ip("127.0.0.1"), TlsMode::Mkcert);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kMkcertFailed);

  // Succeeds: the arguments are passed in their fixed order.
  write_script(bin / "mkcert",
               "echo \"$@\" > \"$(dirname \"$2\")/args\"\nprintf cert > \"$2\"\nprintf key > "
               "\"$4\"\n");
  // The script takes the certificate path from $2 and the key path from $4, so it works just when
  // the flags come in the expected order. It logs its arguments beside the certificate.
  auto made = prepare_tls_material(home.layout(), ip("127.0.0.1"), TlsMode::Auto);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->source, TlsSource::Mkcert);
  EXPECT_FALSE(made->ca_cert_path);
  const auto dir = home.layout().certs_dir().string();
  EXPECT_EQ(*util::read_file(home.layout().certs_dir() / "args"),
            "-cert-file " + cert.string() + " -key-file " + dir +
                "/127.0.0.1.sslip.io-key.pem 127.0.0.1.sslip.io 127.0.0.1 localhost "
                "127.0.0.1\n");
  EXPECT_FALSE(fs::exists(home.layout().certs_dir() / "zorv-local-ca.pem"));

  // Exits successfully without writing the key: a failure; auto falls back to the local CA.
  fs::remove(made->key_path);
  // The key of the earlier run had to be removed above, or it would hide that this script writes
  // none.
  write_script(bin / "mkcert", "printf cert > \"$2\"\n");
  auto silent = prepare_tls_material(home.layout(), ip("127.0.0.1"), TlsMode::Mkcert);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), kMkcertFailed);
  auto fallback = prepare_tls_material(home.layout(), ip("127.0.0.1"), TlsMode::Auto);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->source, TlsSource::LocalCa);
  EXPECT_TRUE(verifies(fallback->cert_path, *fallback->ca_cert_path));

  // Mode local_ca never runs it.
  write_script(bin / "mkcert", "touch \"$(dirname \"$2\")/ran\"\nexit 3\n");
  ASSERT_TRUE(prepare_tls_material(home.layout(), ip("127.0.0.1"), TlsMode::LocalCa));
  EXPECT_FALSE(fs::exists(home.layout().certs_dir() / "ran"));
  // Running the same script in Mkcert mode leaves the marker, which proves that its absence after
  // the LocalCa call meant something.
  EXPECT_FALSE(prepare_tls_material(home.layout(), ip("127.0.0.1"), TlsMode::Mkcert));
  EXPECT_TRUE(fs::exists(home.layout().certs_dir() / "ran"));
}

}  // namespace
}  // namespace zorv::https
