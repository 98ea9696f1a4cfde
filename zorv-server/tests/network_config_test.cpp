/*
 * Checks which addresses the server may bind, how network settings are parsed, loaded and saved,
 * and what a start does with settings it cannot use. The plain load hands a parse failure or a
 * refused address back as an error, while the load at start falls back to loopback and sets the
 * damaged file aside. The start tests put the model and interface settings through the same rules
 * as the network ones. Each of their cases gets a fresh home, plants a file or link in it, runs
 * the start under captured stderr, then inspects both the disk and the message.
 */
#include "https/network_config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "compute/machine_profile.hpp"
#include "models/model_config.hpp"
#include "temp_home.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/files.hpp"

namespace zorv::https {
namespace {

// The parse result is dereferenced unchecked, so pass only literals known to be valid addresses.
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
      // The whole message is compared, so the refused address has to be echoed in it.
      EXPECT_EQ(result.error().text(), c.message);
    }
  }
}

TEST(NetworkConfig, ParsesLenientlyAndRefusesBadMembers) {
  // Unknown members are skipped with all they contain: the port inside `extra` neither replaces
  // the outer 0 nor counts as a duplicate. A missing tls_mode becomes Auto, and port 0 is valid.
  auto plain = parse_network_config(R"({"port": 0, "bind_ip": "10.0.0.5", "extra": {"port": 1}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bind_ip, ip("10.0.0.5"));
  EXPECT_EQ(plain->port, 0);
  EXPECT_EQ(plain->tls_mode, TlsMode::Auto);

  // The array form is positional: bind_ip, port, tls_mode. With one element, as in the last case
  // below, it is refused for its length.
  auto array = parse_network_config(R"(["fe80::1", 2026, "local_ca"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->tls_mode, TlsMode::LocalCa);
  EXPECT_EQ(array->bind_ip.to_string(), "fe80::1");

  // Ports outside the u16 range or with a fraction are refused, not wrapped or rounded: 65536 is
  // one above the maximum of 65535. Mode names are case-sensitive, and an address may carry
  // neither a zone suffix such as %eth0 nor a port.
  struct Bad {
    std::string_view text;
    std::string_view error_part;
  } bad[] = {
      {R"({"port": 2026})", "missing field `bind_ip`"},
      {R"({"bind_ip": "127.0.0.1"})", "missing field `port`"},
      {R"({"bind_ip": "127.0.0.1", "port": 1, "port": 2})", "duplicate field `port`"},
      {R"({"bind_ip": "127.0.0.1", "port": 1, "tls_mode": "Auto"})",
       "field `tls_mode`: unknown variant `Auto`"},
      {R"({"bind_ip": "fe80::1%eth0", "port": 1})",
       "field `bind_ip`: invalid value: expected IP address"},
      {R"({"bind_ip": "127.0.0.1:80", "port": 1})", "IP address"},
      {R"({"bind_ip": "127.0.0.1", "port": 65536})",
       "field `port`: invalid value: integer `65536`, expected u16"},
      {R"({"bind_ip": "127.0.0.1", "port": -1})", "u16"},
      {R"({"bind_ip": "127.0.0.1", "port": 1.5})", "field `port`: invalid type: expected u16"},
      {R"({"bind_ip": "127.0.0.1", "port": 1} x)", ""},
      {R"(["127.0.0.1"])", "invalid length"},
  };
  for (const auto& b : bad) {
    auto result = parse_network_config(b.text);
    ASSERT_FALSE(result) << b.text;
    // Only a part of the message is looked for, so the wording around it may change without
    // breaking these cases.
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
  // The default address has to pass the same check as a configured one, and loading defaults
  // leaves the disk untouched.
  EXPECT_TRUE(validate_bind_ip(missing->bind_ip));
  EXPECT_FALSE(std::filesystem::exists(home.layout().network_config_path()));

  ASSERT_TRUE(util::write_file_in_place(home.layout().network_config_path(),
                                        R"({"bind_ip": "0.0.0.0", "port": 2026})"));
  // This text parses, yet the load fails with the bind check's message: the check is part of
  // loading, and a file that is present but refused does not turn into defaults.
  auto refused = load_network_config(home.layout());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("unspecified address (0.0.0.0)"), std::string::npos);
}

TEST(NetworkConfig, SaveWritesFixedLayoutAndRefusesBadAddresses) {
  zorv::testing::TempHome home;
  const auto path = home.layout().network_config_path();
  // Members are out of order and one is unknown, so the exact text expected after the save shows
  // that the order is fixed, the unknown member is dropped and the mkcert mode survives the round
  // trip.
  ASSERT_TRUE(util::write_file_in_place(
      path, R"({"tls_mode": "mkcert", "extra": 1, "port": 0, "bind_ip": "127.0.0.1"})"));
  auto loaded = load_network_config(home.layout());
  ASSERT_TRUE(loaded);
  loaded->port = 41234;
  // The new file replaces the old whole: a reader of the old one keeps it intact.
  const auto held = home.layout().root() / "held.json";
  // Both names share one inode, so a save that wrote in place would change held.json too. It keeps
  // the old bytes only if the save puts a new file under the original name.
  std::filesystem::create_hard_link(path, held);
  const auto before = *util::read_file(path);
  ASSERT_TRUE(save_network_config(*loaded, home.layout()));
  EXPECT_EQ(*util::read_file(held), before);
  EXPECT_EQ(
      *util::read_file(path),
      "{\n  \"bind_ip\": \"127.0.0.1\",\n  \"port\": 41234,\n  \"tls_mode\": \"mkcert\"\n}\n");

  // The address is checked before the file is touched: the refused save leaves port 41234 from the
  // previous one in place.
  NetworkConfig multicast{ip("239.255.255.250"), 1, TlsMode::Auto};
  EXPECT_FALSE(save_network_config(multicast, home.layout()));
  EXPECT_NE(util::read_file(path)->find("41234"), std::string::npos);
}

}  // namespace
}  // namespace zorv::https

namespace zorv::https {
namespace {

// Looks only at the top level of the home and matches by prefix, so network.json.bad-1 would count
// for network.json but network.json itself does not. Directory order is unspecified, so callers
// rely on the count and use the first entry only when there is exactly one.
std::vector<std::filesystem::path> kept_copies(const core::HomeLayout& home,
                                               std::string_view name) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(home.root())) {
    if (e.path().filename().string().starts_with(std::string(name) + ".bad-")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// A settings file that cannot be read at start is kept beside, byte for byte, never lost; the
// network settings then stay on this machine (127.0.0.1), whatever the default would be.
TEST(SettingsAtStart, AnUnreadableFileIsKeptAsideAndTheBindNeverWidens) {
  struct Case {
    std::string name;
    std::string text;
    // `first`: the start that finds the damaged file (the second finds none).
    std::function<void(const core::HomeLayout&, bool first)> start;
  };
  const std::vector<Case> cases = {
      {"network.json", R"({"bind_ip": "127.0.0.1", "po)",
       [](const core::HomeLayout& home, bool first) {
         // The load runs on both starts, since the second has to show that no further copy
         // appears, but the values are checked only on the first.
         const auto used = load_network_config_at_start(home);
         if (!first) return;
         EXPECT_EQ(used.bind_ip, IpAddress::loopback_v4());
         EXPECT_EQ(used.port, kDefaultPort);
       }},
      {"network.json", R"({"bind_ip": "0.0.0.0", "port": 2026})",
       [](const core::HomeLayout& home, bool first) {
         const auto used = load_network_config_at_start(home);
         // This text is valid JSON with a forbidden address, and it is treated like a damaged
         // file: loopback is used and the original is kept aside.
         if (first) EXPECT_EQ(used.bind_ip, IpAddress::loopback_v4());
       }},
      {"models.json", R"({"mode": {"kind": "lo)",
       [](const core::HomeLayout& home, bool) {
         // A damaged file must not make the start fail, so success is expected on both runs.
         EXPECT_TRUE(models::load_or_init_model_config(home, compute::MachineProfile{}));
       }},
      {"ui_prefs.json", "{\"theme\": ",
       [](const core::HomeLayout& home, bool) {
         EXPECT_TRUE(ui_prefs::init_ui_prefs(home, compute::MachineProfile{}));
       }},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    // The layout is set up before the damaged file is planted, so the start meets a home that is
    // normal in every other respect.
    ASSERT_TRUE(core::init_home_layout(home.layout()));
    const auto file = home.layout().root() / c.name;
    ASSERT_TRUE(util::write_file_atomic(file, c.text));
    ::testing::internal::CaptureStderr();
    c.start(home.layout(), true);
    // GoogleTest allows one stderr capture at a time, so this one ends before the checks and
    // before the next case begins its own.
    const std::string said = ::testing::internal::GetCapturedStderr();
    const auto kept = kept_copies(home.layout(), c.name);
    // Fatal on a wrong count, because kept[0] is read next.
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(*util::read_file(kept[0]), c.text) << c.name;
    // Which file, where it went, and what is used instead.
    EXPECT_NE(said.find(file.string() + " could not be read ("), std::string::npos) << said;
    EXPECT_NE(said.find("kept as " + kept[0].string()), std::string::npos) << said;
    EXPECT_NE(said.find("instead"), std::string::npos) << said;
    // A second start finds nothing to keep.
    c.start(home.layout(), false);
    EXPECT_EQ(kept_copies(home.layout(), c.name).size(), 1u) << c.name;
  }
}

// A settings file that is a link (a dotfiles link) is neither replaced nor written through, at
// a start or at a later save: one that leads nowhere is a file that cannot be read, said and
// left in place, and the server stays on this machine; one that leads to a file keeps it.
TEST(SettingsAtStart, ALinkIsNeverReplacedNorWrittenThrough) {
  struct Case {
    std::string name;
    // What a link that leads to a file holds.
    std::string held;
    // A start, then a save of other settings into the file.
    std::function<void(const core::HomeLayout&)> start_and_save;
  };
  const std::vector<Case> cases = {
      {"network.json", R"({"bind_ip": "127.0.0.1", "port": 2026})",
       [](const core::HomeLayout& home) {
         // Loopback is expected for both kinds of link: from the fallback when the link is
         // dangling, from the held text when it is not.
         const auto used = load_network_config_at_start(home);
         EXPECT_EQ(used.bind_ip, IpAddress::loopback_v4());
         // The values differ from the held ones, so writing through the link would show in the
         // target. The save still reports success; that nothing was written is told on stderr.
         EXPECT_TRUE(save_network_config({ip("192.168.7.7"), 4321, TlsMode::Auto}, home));
       }},
      {"models.json", R"({"mode":"instant_light"})",
       [](const core::HomeLayout& home) {
         EXPECT_TRUE(models::load_or_init_model_config(home, compute::MachineProfile{}));
         models::ModelConfig other;
         // One changed setting is enough to make this save differ from the held configuration.
         other.rerank_enabled = true;
         EXPECT_TRUE(models::save_model_config(other, home));
       }},
      {"ui_prefs.json", "{}",
       [](const core::HomeLayout& home) {
         auto prefs = ui_prefs::init_ui_prefs(home, compute::MachineProfile{});
         ASSERT_TRUE(prefs);
         // The preferences go back as they were loaded. Their written form still differs from the
         // held {}, which is why the message about the link is expected here too.
         EXPECT_TRUE(ui_prefs::persist_ui_prefs(*prefs, home));
       }},
  };
  for (const auto& c : cases) {
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(c.name + (dangling ? ", dangling" : ", to a file"));
      testing::TempHome home;
      ASSERT_TRUE(core::init_home_layout(home.layout()));
      // The target lives in a directory of its own outside the home, as with real dotfiles, so the
      // search for kept copies in the home does not see it.
      const testing::TempDir dotfiles;
      const auto target = dotfiles.path() / c.name;
      // When dangling, the target is not created; a symbolic link can be made to a path that does
      // not exist.
      if (!dangling) ASSERT_TRUE(util::write_file_atomic(target, c.held));
      const auto file = home.layout().root() / c.name;
      std::filesystem::create_symlink(target, file);
      ::testing::internal::CaptureStderr();
      c.start_and_save(home.layout());
      const std::string said = ::testing::internal::GetCapturedStderr();
      // is_symlink examines the link without following it, so it holds for a dangling one too.
      // Replacing the link by renaming a new file over it would fail here.
      EXPECT_TRUE(std::filesystem::is_symlink(file));
      EXPECT_EQ(std::filesystem::read_symlink(file), target);
      if (dangling) {
        // Writing through a dangling link would have created the target.
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_NE(said.find(file.string() + " could not be read ("), std::string::npos) << said;
        EXPECT_NE(said.find("it is a link to " + target.string() + ", left as it is"),
                  std::string::npos)
            << said;
      } else {
        EXPECT_EQ(*util::read_file(target), c.held);
      }
      // A save that would change it says so, naming the link.
      EXPECT_NE(said.find(file.string() + " is a link to " + target.string()), std::string::npos)
          << said;
      // An unreadable link is reported but not moved aside, unlike a damaged regular file.
      EXPECT_TRUE(kept_copies(home.layout(), c.name).empty());
    }
  }
}

}  // namespace
}  // namespace zorv::https
