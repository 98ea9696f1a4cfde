#include "models/hf_mirror.hpp"

#include <gtest/gtest.h>

namespace zorv::models {
namespace {

TEST(HfMirror, BlankMeansTheDefaultHub) {
  EXPECT_EQ(*normalize_hf_mirror_url(std::nullopt), "https://huggingface.co");
  EXPECT_EQ(*normalize_hf_mirror_url(""), "https://huggingface.co");
  EXPECT_EQ(*normalize_hf_mirror_url(" \t\n\u3000"), "https://huggingface.co");
}

TEST(HfMirror, KeepsTheTrimmedTextAsWrittenWithoutTrailingSlashes) {
  EXPECT_EQ(*normalize_hf_mirror_url("  https://Mirror.Example.com/hf//  "),
            "https://Mirror.Example.com/hf");
  EXPECT_EQ(*normalize_hf_mirror_url("HTTPS://mirror.example.com:8443/a%20b"),
            "HTTPS://mirror.example.com:8443/a%20b");
  EXPECT_EQ(*normalize_hf_mirror_url("https://hf.local"), "https://hf.local");
}

TEST(HfMirror, RefusesWhatIsNotAnAbsoluteHttpsAddress) {
  const auto err = [](std::string_view raw) {
    auto r = normalize_hf_mirror_url(raw);
    EXPECT_FALSE(r) << raw;
    if (r) return std::string();
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    return r.error().text();
  };
  EXPECT_EQ(err("http://mirror.example.com"), "Hugging Face mirror URL must use https://");
  EXPECT_EQ(err("ftp://mirror.example.com"), "Hugging Face mirror URL must use https://");
  EXPECT_TRUE(err(" mirror.example.com/hf ")
                  .starts_with("Invalid Hugging Face mirror URL 'mirror.example.com/hf': "));
  EXPECT_TRUE(
      err("https://bad host").starts_with("Invalid Hugging Face mirror URL 'https://bad host': "));
  EXPECT_EQ(err("https://"), "Invalid Hugging Face mirror URL 'https://': empty host");
  EXPECT_EQ(normalize_hf_mirror_url("http://x").error().message(),
            "Invalid configuration: Hugging Face mirror URL must use https://");
}

}  // namespace
}  // namespace zorv::models
