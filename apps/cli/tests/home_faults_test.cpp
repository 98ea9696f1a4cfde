// The `zorv` program on homes that fault under it: settings files that cannot be read or lead
// nowhere, a model file rewritten while it loads, a full disk and a read-only home.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_test_support.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zorv::cli::testing::kInheritedEnv;
using zorv::cli::testing::read;
using zorv::testing::TempDir;

// One `zorv mcp --stdio` session driven call by call, every wait with a deadline.
class StdioSession {
 public:
  StdioSession(const fs::path& home, const fs::path& user) {
    zorv::platform::ProcessRequest r;
    r.argv = {ZORV_CLI_BIN, "--home", home.string(), "mcp", "--stdio"};
    r.inherit_env = kInheritedEnv;
    r.extra_env = {{"HOME", user.string()}};
    auto spawned = zorv::platform::spawn_process(r, {true, true, true});
    if (!spawned) throw std::runtime_error(spawned.error().message());
    child_.emplace(std::move(*spawned));
  }

  // The reply to one request, or null when none came in time (the server is gone or stuck).
  Json request(const std::string& method, const Json& params,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
    const int id = next_id_++;
    const std::string line =
        Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    if (!zorv::platform::write_to_pipe(child_->stdin_fd(), line)) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        auto reply = Json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (reply.is_object() && reply.value("id", -1) == id) return reply;
      }
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return nullptr;
  }
  Json initialize() {
    auto reply = request("initialize", {{"protocolVersion", "2025-06-18"},
                                        {"capabilities", Json::object()},
                                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                             "\n";
    (void)zorv::platform::write_to_pipe(child_->stdin_fd(), note);
    return reply;
  }
  Json call(const std::string& tool, const Json& arguments) {
    return request("tools/call", {{"name", tool}, {"arguments", arguments}});
  }
  // Ends the session as a client does; its exit status.
  zorv::platform::ExitStatus finish() {
    child_->close_stdin();
    if (!child_->wait_exit(std::chrono::seconds(60))) return child_->stop();
    return child_->wait();
  }

 private:
  std::optional<zorv::platform::ChildProcess> child_;
  std::string buffer_;
  int next_id_ = 1;
};

class HomeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    user = dir.path() / "user";
    home = dir.path() / "home";
    fs::create_directories(user);
  }

  zorv::platform::ProcessOutput zorv(std::vector<std::string> args) {
    zorv::platform::ProcessRequest r;
    r.argv = {ZORV_CLI_BIN, "--home", home.string()};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.inherit_env = kInheritedEnv;
    r.extra_env = {{"HOME", user.string()}};
    r.timeout = std::chrono::seconds(120);
    auto out = zorv::platform::run_process(r);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : zorv::platform::ProcessOutput{};
  }

  TempDir dir;
  fs::path user;
  fs::path home;
};

// A model's data file rewritten in place while the session is built (`cp`, `curl -o` and
// `wget -O` truncate it, then write it again) fails that load, naming the file; the server
// keeps answering, and loads the model once the file is whole again.
TEST_F(HomeFaults, AModelRewrittenInPlaceDuringItsLoadFailsTheLoadNotTheServer) {
  const fs::path models = dir.path() / "models";
  const auto made = zorv::platform::run_process(
      {.argv = {"/usr/bin/python3", ZORV_TEST_FIXTURES_DIR "/make_tiny_bert.py", models.string(),
                "--wide", "96"},
       .inherit_env = kInheritedEnv,
       .timeout = std::chrono::seconds(300)});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error().message());
  const fs::path model = models / "wide";
  const fs::path data = model / "model.onnx_data";
  const std::string bytes = read(data);
  ASSERT_GT(bytes.size(), std::size_t{90} << 20);
  ASSERT_EQ(zorv({"init"}).exit_code, 0);

  StdioSession session(home, user);
  ASSERT_TRUE(session.initialize().contains("result"));
  const auto activated =
      session.call("tool_switch_model", {{"action", "activate"}, {"path", model.string()}});
  ASSERT_TRUE(activated.contains("result")) << activated.dump();

  // Another program copies the same file over it again and again, as `cp` does: cut to
  // nothing, written from the start, the rest landing at once (as a sparse copy does).
  std::atomic<bool> stop{false};
  std::atomic<int> copies{0};
  std::thread copier([&] {
    while (!stop) {
      const int fd = ::open(data.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) return;
      const bool ok = ::write(fd, bytes.data(), 1 << 20) == (1 << 20) &&
                      ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
      ::close(fd);
      if (!ok) return;
      ++copies;
    }
  });
  std::vector<std::string> errors;
  for (int i = 0; i < 12; ++i) {
    // Each retrieval loads the model afresh.
    const auto unloaded = session.call("tool_switch_model", {{"action", "unload"}});
    const auto retrieved = session.call("ctx_retrieve", {{"query", "hello world"}});
    const auto status = session.call("tool_get_model_status", Json::object());
    if (unloaded.is_null() || retrieved.is_null() || status.is_null()) {
      stop = true;
      copier.join();
      FAIL() << "the server stopped answering during load " << i;
    }
    EXPECT_TRUE(retrieved.contains("result")) << retrieved.dump();
    const auto error = status["result"]["structuredContent"]["model"].value("last_error", Json());
    if (error.is_string()) errors.push_back(error.get<std::string>());
  }
  stop = true;
  copier.join();
  EXPECT_GT(copies.load(), 0);
  // Whole again: the next load succeeds.
  { std::ofstream(data, std::ios::binary | std::ios::trunc) << bytes; }
  ASSERT_TRUE(session.call("tool_switch_model", {{"action", "unload"}}).contains("result"));
  ASSERT_TRUE(session.call("ctx_retrieve", {{"query", "hello world"}}).contains("result"));
  const auto status = session.call("tool_get_model_status", Json::object());
  const auto& current = status["result"]["structuredContent"]["model"];
  EXPECT_EQ(current.value("mode", ""), "local_path") << current.dump();
  EXPECT_TRUE(current.value("last_error", Json()).is_null()) << current.dump();
  // The fixture's vectors have eight dimensions: this one came from the model.
  EXPECT_EQ(current.value("vector_dim", 0), 8) << current.dump();
  // A load that met a copy says which file it was.
  for (const auto& e : errors) EXPECT_NE(e.find(data.string()), std::string::npos) << e;
  const auto ended = session.finish();
  EXPECT_FALSE(ended.signal.has_value()) << "signal " << ended.signal.value_or(0);
}

// The doctor's finding of one id, or null.
Json doctor_check(const std::string& doctor_json, const std::string& id) {
  const auto result = Json::parse(doctor_json, nullptr, false);
  if (!result.is_object()) return nullptr;
  for (const auto& c : result["checks"]) {
    if (c["id"] == id) return c;
  }
  return nullptr;
}

// A settings file that does not read stops neither the stdio server nor the doctor: both run
// on what stands in for it and say which file and why; the file itself is left as it is for its
// owner (only the desktop's start, or a write of that file, keeps it aside).
TEST_F(HomeFaults, ASettingsFileThatDoesNotReadStopsNeitherTheServerNorTheDoctor) {
  struct Case {
    std::string name;
    std::string text;
    // Said on the server's standard error, when the server reads that file at start.
    std::string said;
  };
  const std::vector<Case> cases = {
      {"models.json", R"({"mode": {"kind": "lo)", "(mode instant_light) instead"},
      {"models.json", R"({"mode": 7})", "(mode instant_light) instead"},
      {"network.json", R"({"bind_ip": "127.0.0.1", "po)", ""},
      {"ui_prefs.json", "{\"theme\": ", ""},
      {"mcp_servers.json", "{", ""},
      {"manifest_pins.json", "[", ""},
      {"truth_config.json", "{", ""},
      {"custom_agents.json", "{", ""},
      {"lessons.json", "{", ""},
      {"suggestions.json", "{", ""},
      {"learning_state.json", "{", ""},
      {"machine_profile.json", "{", ""},
      {"chat_sync_state_v2.json", "{", ""},
  };
  ASSERT_EQ(zorv({"init"}).exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    const fs::path file = home / c.name;
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text; }

    StdioSession session(home, user);
    ASSERT_TRUE(session.initialize().contains("result"));
    for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
             {"ctx_retrieve", {{"query", "settings"}}},
             {"tool_get_config", Json::object()},
             {"tool_get_model_status", Json::object()},
             {"tool_search_memory", {{"query", "settings"}}}}) {
      const auto reply = session.call(tool, args);
      ASSERT_TRUE(reply.contains("result")) << tool << ": " << reply.dump();
    }
    EXPECT_EQ(session.finish().exit_code, 0);

    const auto doctor = zorv({"doctor", "--json"});
    const auto check = doctor_check(doctor.stdout_text, "storage_rag_health");
    ASSERT_FALSE(check.is_null()) << doctor.stdout_text << doctor.stderr_text;
    if (!c.said.empty()) {
      EXPECT_NE(doctor.stderr_text.find(file.string()), std::string::npos) << doctor.stderr_text;
      EXPECT_NE(doctor.stderr_text.find(c.said), std::string::npos) << doctor.stderr_text;
    }
    if (c.name == "models.json" || c.name == "network.json" || c.name == "ui_prefs.json") {
      const auto settings = doctor_check(doctor.stdout_text, "settings_files");
      EXPECT_EQ(settings["status"], "warn") << settings.dump();
      const std::string symptom = settings["symptom"];
      EXPECT_NE(symptom.find(file.string() + " cannot be read"), std::string::npos) << symptom;
      // Never the wider default address in its place.
      if (c.name == "network.json") {
        EXPECT_NE(symptom.find("uses 127.0.0.1:2026 (this machine only) in its place"),
                  std::string::npos)
            << symptom;
      }
    }
    // Left for its owner, byte for byte.
    EXPECT_EQ(read(file), c.text);
    fs::remove(file);
  }
}

// A small file system of its own for a home, unmounted when the test ends; skips the test
// where this process may not mount one.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = sh("mount -t tmpfs -o size=48m,mode=0700 tmpfs '" + at_.string() + "'");
  }
  ~SmallFileSystem() {
    if (mounted_) (void)sh("umount -l '" + at_.string() + "'");
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  bool remount(bool read_only) {
    return sh(std::string("mount -o remount,") + (read_only ? "ro" : "rw") + " '" + at_.string() +
              "'");
  }
  // Fills the file system to its last byte.
  void fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(1 << 16, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    for (char c = 'x'; fd >= 0 && ::write(fd, &c, 1) > 0;) {
    }
    if (fd >= 0) ::close(fd);
  }
  void unfill() { fs::remove(at_ / "filler"); }

 private:
  static bool sh(const std::string& command) {
    auto out = zorv::platform::run_process({.argv = {"sh", "-c", command + " 2>/dev/null"},
                                            .inherit_env = {"PATH"},
                                            .timeout = std::chrono::seconds(30)});
    return out && out->exit_code == 0;
  }
  fs::path at_;
  bool mounted_ = false;
};

// On a full disk or a read-only home the doctor still runs every check, reading what it can, and
// names the cause in the system's words; the stdio server refuses at once with the same words
// rather than serve a home it cannot write; nothing stored before is lost.
TEST_F(HomeFaults, TheDoctorAndTheServerNameAFullOrReadOnlyHome) {
  SmallFileSystem small(dir.path() / "small");
  if (!small.mounted()) GTEST_SKIP() << "this process cannot mount a file system";
  home = dir.path() / "small" / "home";
  ASSERT_EQ(zorv({"init"}).exit_code, 0);
  {
    StdioSession session(home, user);
    ASSERT_TRUE(session.initialize().contains("result"));
    const auto committed =
        session.call("memory_commit", {{"tier", "long_term"},
                                       {"key", "Kept through faults"},
                                       {"content", "faultmark survives a full disk"},
                                       {"evidence", {"review"}}});
    ASSERT_EQ(committed["result"]["structuredContent"]["status"], "COMMITTED") << committed.dump();
    EXPECT_EQ(session.finish().exit_code, 0);
  }
  struct Fault {
    std::string cause;
    std::function<void()> make;
    std::function<void()> undo;
  };
  const std::vector<Fault> faults = {
      {"No space left on device", [&] { small.fill(); }, [&] { small.unfill(); }},
      {"Read-only file system", [&] { ASSERT_TRUE(small.remount(true)); },
       [&] { ASSERT_TRUE(small.remount(false)); }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.cause);
    f.make();
    if (f.cause == "Read-only file system") {
      // Root ignores file modes: the mount itself must refuse.
      ASSERT_LT(::open((home / "probe").c_str(), O_WRONLY | O_CREAT, 0600), 0);
    }
    const auto doctor = zorv({"doctor", "--json"});
    const auto result = Json::parse(doctor.stdout_text, nullptr, false);
    ASSERT_TRUE(result.is_object()) << doctor.stdout_text << doctor.stderr_text;
    EXPECT_GE(result["checks"].size(), 5u) << doctor.stdout_text;
    const auto storage = doctor_check(doctor.stdout_text, "storage_rag_health");
    EXPECT_NE(storage.dump().find(f.cause), std::string::npos) << storage.dump();
    const auto text = zorv({"doctor"});
    EXPECT_NE(text.stdout_text.find("] storage_rag_health: "), std::string::npos)
        << text.stdout_text << text.stderr_text;
    EXPECT_NE(text.stdout_text.find(f.cause), std::string::npos) << text.stdout_text;

    const auto served = zorv({"mcp", "--stdio"});
    if (served.exit_code != 0) {
      EXPECT_NE(served.stderr_text.find(f.cause), std::string::npos) << served.stderr_text;
    }
    f.undo();
  }
  StdioSession session(home, user);
  ASSERT_TRUE(session.initialize().contains("result"));
  const auto found = session.call("tool_search_memory", {{"query", "faultmark"}});
  EXPECT_NE(found.dump().find("faultmark survives a full disk"), std::string::npos) << found.dump();
  EXPECT_EQ(session.finish().exit_code, 0);
}

// What stops every stdio server (a database of the home that does not open, even one no agent
// uses yet; `agents/` or `01_MEMORY` taking no writes) fails the doctor, naming the file and
// its fix; once undone the doctor passes it again.
TEST_F(HomeFaults, TheDoctorFailsWhatNoStdioServerCanUse) {
  ASSERT_EQ(zorv({"init"}).exit_code, 0);
  const auto stores = [&] {
    const auto doctor = zorv({"doctor", "--json"});
    return std::pair(doctor, doctor_check(doctor.stdout_text, "agent_stores"));
  };
  EXPECT_EQ(stores().second["status"], "pass") << stores().second.dump();
  const auto sh = [](const std::string& command) {
    auto out = zorv::platform::run_process({.argv = {"sh", "-c", command + " 2>/dev/null"},
                                            .inherit_env = {"PATH"},
                                            .timeout = std::chrono::seconds(30)});
    return out && out->exit_code == 0;
  };
  // A folder made read-only by a mount of its own: root ignores file modes.
  const auto read_only = [&](const fs::path& folder) {
    const std::string q = "'" + folder.string() + "'";
    return sh("mount --bind " + q + " " + q + " && mount -o remount,bind,ro " + q);
  };
  const fs::path db = home / "agents" / "codex.db";
  struct Fault {
    std::string what;
    std::function<bool()> make;
    std::function<void()> undo;
    std::string symptom;
    std::string fix;
    bool server_refuses;
  };
  const std::vector<Fault> faults = {
      {"a damaged agent database",
       [&] {
         std::ofstream(db, std::ios::trunc | std::ios::binary) << std::string(8192, 'x');
         return true;
       },
       // Gone, it is made again empty by the next start.
       [&] {
         for (const char* end : {"", "-wal", "-shm"}) fs::remove(db.string() + end);
       },
       db.string() + " does not open",
       "Move the damaged codex.db aside (`mv '" + db.string() + "' '" + db.string() + ".damaged'`",
       true},
      {"a read-only agents folder", [&] { return read_only(home / "agents"); },
       [&] { sh("umount '" + (home / "agents").string() + "'"); },
       (home / "agents").string() + " takes no writes (Read-only file system)",
       "Mount the file system that holds " + (home / "agents").string() + " writable again", true},
      {"a read-only memory folder", [&] { return read_only(home / "01_MEMORY"); },
       [&] { sh("umount '" + (home / "01_MEMORY").string() + "'"); },
       (home / "01_MEMORY").string() + " takes no writes (Read-only file system)",
       "Mount the file system that holds " + (home / "01_MEMORY").string() + " writable again",
       false},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    if (!f.make()) {
      std::cout << "skipped (this process cannot mount): " << f.what << "\n";
      continue;
    }
    const auto [doctor, check] = stores();
    EXPECT_EQ(doctor.exit_code, 1) << doctor.stdout_text;
    EXPECT_EQ(check["status"], "fail") << check.dump();
    EXPECT_NE(check["symptom"].get<std::string>().find(f.symptom), std::string::npos)
        << check.dump();
    EXPECT_NE(doctor.stderr_text.find("fix (agent_stores): " + f.fix), std::string::npos)
        << doctor.stderr_text;
    if (f.server_refuses) EXPECT_NE(zorv({"mcp", "--stdio"}).exit_code, 0);
    f.undo();
    EXPECT_EQ(stores().second["status"], "pass") << stores().second.dump();
  }
}

// A settings file that is a dotfiles link leading nowhere is a file that cannot be read on every
// front: the server serves, the doctor names it, and the link stays as it was, its target
// never made.
TEST_F(HomeFaults, ADanglingSettingsLinkIsNamedAndLeftAsItIs) {
  ASSERT_EQ(zorv({"init"}).exit_code, 0);
  const fs::path dotfiles = dir.path() / "dotfiles";
  for (const std::string name : {"network.json", "models.json", "ui_prefs.json"}) {
    fs::remove(home / name);
    fs::create_symlink(dotfiles / name, home / name);
  }
  {
    StdioSession session(home, user);
    ASSERT_TRUE(session.initialize().contains("result"));
    const auto config = session.call("tool_get_config", Json::object());
    ASSERT_TRUE(config.contains("result")) << config.dump();
    // The address the server would bind and agents are given: this machine's only.
    EXPECT_NE(config.dump().find("127.0.0.1"), std::string::npos) << config.dump();
    const auto switched = session.call("tool_switch_model", {{"action", "deactivate"}});
    EXPECT_TRUE(switched.contains("result")) << switched.dump();
    EXPECT_EQ(session.finish().exit_code, 0);
  }
  const auto doctor = zorv({"doctor", "--json"});
  const std::string symptom = doctor_check(doctor.stdout_text, "settings_files")["symptom"];
  for (const std::string name : {"network.json", "models.json", "ui_prefs.json"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(symptom.find((home / name).string() + " cannot be read"), std::string::npos)
        << symptom;
    EXPECT_TRUE(fs::is_symlink(home / name));
    EXPECT_EQ(fs::read_symlink(home / name), dotfiles / name);
  }
  EXPECT_NE(symptom.find("leaves the link as it is"), std::string::npos) << symptom;
  EXPECT_FALSE(fs::exists(dotfiles));
}

}  // namespace
