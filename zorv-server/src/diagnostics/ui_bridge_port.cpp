#include "diagnostics/ui_bridge_port.hpp"

#include <cstdlib>
#include <system_error>

#include "error/core_error.hpp"
#include "records/text_util.hpp"

namespace zorv::diagnostics {

namespace {

class SessionFileClient final : public UiBridgeClient {
 public:
  explicit SessionFileClient(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] const std::filesystem::path& session_path() const override { return path_; }

  UiBridgeHealth health() override {
    UiBridgeHealth h;
    h.session_path = lossy_path(path_);
    std::error_code ec;
    const auto st = std::filesystem::status(path_, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) {
      h.error_code = "desktop_offline";
      return h;
    }
    h.stale_session = true;
    h.error_code = "stale_session";
    return h;
  }

  UiGetStateResponse get_state() override {
    UiGetStateResponse r;
    r.error_code = "desktop_offline";
    return r;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::filesystem::path locate_session_file(
    const HomeLayout& home, const std::optional<std::filesystem::path>& project_root) {
  if (const char* env = std::getenv(std::string(kSessionPathEnv).c_str())) {
    const auto trimmed = handler::trim_unicode_whitespace(env);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  if (project_root) {
    auto candidate = *project_root / ".zorv" / std::string(kSessionFileName);
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return home.root() / std::string(kSessionFileName);
}

std::unique_ptr<UiBridgeClient> build_bridge_http_client(std::filesystem::path session_file) {
  return std::make_unique<SessionFileClient>(std::move(session_file));
}

bool has_required_browser_args(std::string_view args) {
  for (auto flag : kRequiredBrowserArgs) {
    if (args.find(flag) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace zorv::diagnostics
