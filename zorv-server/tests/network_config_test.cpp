#include "https/network_config.hpp"

#include <gtest/gtest.h>

#include "temp_home.hpp"
#include "util/files.hpp"

namespace zorv::https {
namespace {

IpAddress ip(std::string_view text) {
  return *IpAddress::parse(text);
}

TEST(NetworkConfig, RefusesUnspecifiedMulticastAndBroadcastAddresses) {
  const std::string unspecified_tail = "; configure a specific LAN or loopback IP";
  struct Case {
    std::string_view address;
    std::string message;  // empty: accepted
  } cases[] = {
      {"0.0.0.0", "Binding to unspecified address (0.0.0.0) is forbidden" + unspecified_tail},
      {"239.255.255.250", "Binding to multicast address (239.255.255.250) is forbidden"},
      {"224.0.0.1", "Binding to multicast address (224.0.0.1) is forbidden"},
      {"255.255.255.255", "Binding to broadcast address (255.255.255.255) is forbidden"},
      {"::", "Binding to unspecified address (::) is forbidden" + unspecified_tail},
      {"ff02::1", "Binding to multicast address (ff02::1) is forbidden"},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"169.254.10.20", ""},
      {"223.255.255.255", ""},
  };
  for (const auto& c : cases) {
    auto result = validate_bind_ip(ip(c.address));
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.address;
    } else {
      ASSERT_FALSE(result) << c.address;
      EXPECT_EQ(result.error().text(), c.message);
    }
  }
}

TEST(NetworkConfig, ParsesLenientlyAndRefusesBadMembers) {
  auto plain = parse_network_config(R"({"port": 0, "bind_ip": "10.0.0.5", "extra": {"port": 1}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bind_ip, ip("10.0.0.5"));
  EXPECT_EQ(plain->port, 0);
  EXPECT_EQ(plain->tls_mode, TlsMode::Auto);

  auto array = parse_network_config(R"(["fe80::1", 2026, "local_ca"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->tls_mode, TlsMode::LocalCa);
  EXPECT_EQ(array->bind_ip.to_string(), "fe80::1");

  struct Bad {
    std::string_view text;
    std::string_view error_part;
  } bad[] = {
      {R"({"port": 2026})", "missing field `bind_ip`"},
      {R"({"bind_ip": "127.0.0.1"})", "missing field `port`"},
      {R"({"bind_ip": "127.0.0.1", "port": 1, "port": 2})", "duplicate field `port`"},
      {R"({"bind_ip": "127.0.0.1", "port": 1, "tls_mode": "Auto"})", "unknown variant `Auto`"},
      {R"({"bind_ip": "fe80::1%eth0", "port": 1})", "IP address"},
      {R"({"bind_ip": "127.0.0.1:80", "port": 1})", "IP address"},
      {R"({"bind_ip": "127.0.0.1", "port": 65536})", "u16"},
      {R"({"bind_ip": "127.0.0.1", "port": -1})", "u16"},
      {R"({"bind_ip": "127.0.0.1", "port": 1.5})", "u16"},
      {R"({"bind_ip": "127.0.0.1", "port": 1} x)", ""},
      {R"(["127.0.0.1"])", "invalid length"},
  };
  for (const auto& b : bad) {
    auto result = parse_network_config(b.text);
    ASSERT_FALSE(result) << b.text;
    EXPECT_NE(result.error().text().find(b.error_part), std::string::npos)
        << b.text << " -> " << result.error().text();
  }
}

TEST(NetworkConfig, LoadFallsBackOnlyWhenTheFileIsMissing) {
  zorv::testing::TempHome home;
  auto missing = load_network_config(home.layout());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->port, kDefaultPort);
  EXPECT_EQ(missing->tls_mode, TlsMode::Auto);
  EXPECT_TRUE(validate_bind_ip(missing->bind_ip));
  EXPECT_FALSE(std::filesystem::exists(home.layout().network_config_path()));

  ASSERT_TRUE(util::write_file_in_place(home.layout().network_config_path(),
                                        R"({"bind_ip": "0.0.0.0", "port": 2026})"));
  auto refused = load_network_config(home.layout());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("unspecified address (0.0.0.0)"), std::string::npos);
}

TEST(NetworkConfig, SaveWritesFixedLayoutAndRefusesBadAddresses) {
  zorv::testing::TempHome home;
  const auto path = home.layout().network_config_path();
  ASSERT_TRUE(util::write_file_in_place(
      path, R"({"tls_mode": "mkcert", "extra": 1, "port": 0, "bind_ip": "127.0.0.1"})"));
  auto loaded = load_network_config(home.layout());
  ASSERT_TRUE(loaded);
  loaded->port = 41234;
  // The new file replaces the old whole: a reader of the old one keeps it intact.
  const auto held = home.layout().root() / "held.json";
  std::filesystem::create_hard_link(path, held);
  const auto before = *util::read_file(path);
  ASSERT_TRUE(save_network_config(*loaded, home.layout()));
  EXPECT_EQ(*util::read_file(held), before);
  EXPECT_EQ(
      *util::read_file(path),
      "{\n  \"bind_ip\": \"127.0.0.1\",\n  \"port\": 41234,\n  \"tls_mode\": \"mkcert\"\n}\n");

  NetworkConfig multicast{ip("239.255.255.250"), 1, TlsMode::Auto};
  EXPECT_FALSE(save_network_config(multicast, home.layout()));
  EXPECT_NE(util::read_file(path)->find("41234"), std::string::npos);
}

}  // namespace
}  // namespace zorv::https
