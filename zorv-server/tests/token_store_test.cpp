/*
 * Checks the life of the access token file: creation, reload, rotation, and what happens to a
 * stored token that is padded, short or not valid text. Each case uses a fresh home and compares
 * the token held in memory with the bytes on disk.
 */
#include "auth_middleware/token_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_home.hpp"
#include "util/files.hpp"

namespace zorv::https {
namespace {

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The prefix "zorv_" is 5 characters and is followed by 64 lowercase hex digits, 69 in total.
bool is_program_token(std::string_view t) {
  return t.size() == 69 && t.starts_with("zorv_") &&
         t.substr(5).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(TokenStore, CreatesOwnerOnlyTokenFileAndRotates) {
  zorv::testing::TempHome home;
  auto store = auth_middleware::load_or_create_auth_token(home.layout());
  ASSERT_TRUE(store);
  const std::string token = auth_middleware::current_auth_token(*store);
  EXPECT_TRUE(is_program_token(token)) << token;
  EXPECT_EQ(*util::read_file(store->path), token + "\n");
  EXPECT_EQ(file_mode(store->path), 0600u);

  // A reload keeps the token; a clone sees a rotation.
  auto again = auth_middleware::load_or_create_auth_token(home.layout());
  ASSERT_TRUE(again);
  EXPECT_EQ(auth_middleware::current_auth_token(*again), token);
  // Copied before the rotation, so seeing the new token afterwards shows that copies share the
  // current value.
  auth_middleware::AuthTokenStore clone = *store;
  auto rotated = auth_middleware::rotate_auth_token(*store);
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, token);
  EXPECT_TRUE(is_program_token(*rotated));
  EXPECT_EQ(auth_middleware::current_auth_token(clone), *rotated);
  EXPECT_EQ(*util::read_file(store->path), *rotated + "\n");
  EXPECT_EQ(file_mode(store->path), 0600u);
}

TEST(TokenStore, StoredTokensAreTrimmedAndShortOnesReplaced) {
  // The limit is 32 characters, counted after trimming. The third file is 37 bytes long but holds
  // a token of 31, so it is replaced; 32 letters are kept even without the program's prefix.
  struct Case {
    std::string file;
    std::string expected;  // empty: replaced by a fresh token
  } cases[] = {
      {std::string(32, 'a'), std::string(32, 'a')},
      {"zorv_" + std::string(64, 'b') + "\r\n", "zorv_" + std::string(64, 'b')},
      {"  \n" + std::string(31, 'c') + " \n\n", ""},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    zorv::testing::TempHome home;
    ASSERT_TRUE(util::write_file_in_place(home.layout().auth_token_path(), c.file));
    auto store = auth_middleware::load_or_create_auth_token(home.layout());
    ASSERT_TRUE(store);
    const auto token = auth_middleware::current_auth_token(*store);
    if (c.expected.empty()) {
      EXPECT_TRUE(is_program_token(token)) << token;
      EXPECT_EQ(*util::read_file(store->path), token + "\n");
    } else {
      EXPECT_EQ(token, c.expected);
    }
  }
}

TEST(TokenStore, InvalidUtf8FailsWithoutReplacingTheFile) {
  zorv::testing::TempHome home;
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The 40 letters before them make the token long
  // enough, so length is not what makes the load fail.
  const std::string bytes = std::string(40, 'a') + "\xff\xfe";
  ASSERT_TRUE(util::write_file_in_place(home.layout().auth_token_path(), bytes));
  EXPECT_FALSE(auth_middleware::load_or_create_auth_token(home.layout()));
  EXPECT_EQ(*util::read_file(home.layout().auth_token_path()), bytes);
}

}  // namespace
}  // namespace zorv::https
