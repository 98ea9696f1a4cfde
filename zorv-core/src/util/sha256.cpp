#include "util/sha256.hpp"

#include <openssl/evp.h>

namespace zorv::util {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  // Fetched once: the implicit fetch behind EVP_sha256() looked the algorithm up again on every
  // call (every request's token check hashes twice), three quarters of a short digest's time.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len,
             kSha256 != nullptr ? kSha256 : EVP_sha256(), nullptr);
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  const auto d = sha256(data);
  return to_hex(d.data(), d.size());
}

}  // namespace zorv::util
