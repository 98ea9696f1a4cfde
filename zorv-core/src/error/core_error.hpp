#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zorv::error {

// The one error type of the core. Library failures (file system, SQLite, JSON, HTTP, regex)
// keep the library's own text and numeric code; the other kinds are raised by the code
// that detects their condition.
class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Sqlite,
    Json,
    Http,
    Regex,
    PathContainment,
    InvalidAgentId,
    NdaIsolationViolation,
    ProtectedBranch,
    InvalidBranchName,
    WriterClosed,
    Model,
    Config,
    ManifestDrift,
    Sandbox,
    ApprovalRequired,
    McpClient,
    // A failure of this program itself (an escaped exception, a part used before it exists),
    // so that the caller is not told its request was wrong.
    Internal,
  };

  // Library errors: `text` is the library's display text, `code` its numeric code
  // (errno, SQLite extended result code, curl code; 0 when it has none).
  static CoreError io(std::string text, int code = 0);
  static CoreError io(const std::error_code& ec);
  static CoreError io(const std::error_code& ec, const std::filesystem::path& path);
  static CoreError sqlite(std::string text, int code = 0);
  static CoreError json(std::string text);
  static CoreError http(std::string text, int code = 0);
  static CoreError regex(std::string text);

  static CoreError path_containment(std::filesystem::path root, std::filesystem::path candidate);
  static CoreError invalid_agent_id(std::string id);
  static CoreError nda_isolation_violation(std::filesystem::path project_root);
  static CoreError protected_branch(std::string branch);
  static CoreError invalid_branch_name(std::string branch);
  static CoreError writer_closed();
  static CoreError model(std::string text);
  static CoreError config(std::string text);
  static CoreError manifest_drift(std::string server, std::string expected, std::string actual);
  static CoreError sandbox(std::string text);
  static CoreError approval_required(std::string text);
  static CoreError mcp_client(std::string text);
  static CoreError internal(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // Numeric code of a library error, 0 otherwise.
  [[nodiscard]] int code() const noexcept { return code_; }
  // The first text payload: library text, rejected id, branch, description, server name.
  [[nodiscard]] const std::string& text() const noexcept { return a_; }
  // PathContainment: root and candidate; NdaIsolationViolation: the project root in root().
  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  [[nodiscard]] const std::filesystem::path& candidate() const noexcept { return candidate_; }
  // ManifestDrift: expected and actual digests.
  [[nodiscard]] const std::string& expected() const noexcept { return b_; }
  [[nodiscard]] const std::string& actual() const noexcept { return c_; }

  // The display form shown at the program's edges.
  [[nodiscard]] std::string message() const;
  // The debug form used in fatal start-up messages.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  explicit CoreError(Kind kind) : kind_(kind) {}

  Kind kind_;
  int code_ = 0;
  std::string a_;
  std::string b_;
  std::string c_;
  std::filesystem::path root_;
  std::filesystem::path candidate_;
};

std::string_view kind_name(CoreError::Kind kind) noexcept;

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected<CoreError>(std::move(e));
}

// A path shown as UTF-8 text: byte sequences that are not valid UTF-8 become U+FFFD.
std::string lossy_path(const std::filesystem::path& p);
// Any byte string made valid UTF-8 the same way.
std::string lossy_utf8(std::string_view bytes);
// A text as a quoted, escaped literal (the debug form of a string).
std::string debug_quote(std::string_view text);

}  // namespace zorv::error

// Every module returns these, so they are also named in the root namespace.
namespace zorv {
using error::CoreError;
using error::fail;
using error::Result;
using error::Status;
}  // namespace zorv
