#include "error/core_error.hpp"

#include <fmt/format.h>

#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zorv::error {

namespace {

// Characters a debug string shows as \u{..}: controls, format and unassigned characters,
// separators other than the plain space, and combining marks that would attach to a quote.
bool needs_escape(UChar32 cp) {
  if (cp == ' ') return false;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

// ICU's U8_NEXT steps over the maximal ill-formed subpart of a broken sequence, so each
// one becomes a single U+FFFD, as Unicode recommends. The error type sits below util, hence
// ICU here rather than util's decoder.
std::string lossy_utf8(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    UChar32 cp = 0;
    U8_NEXT(data, i, bytes.size(), cp);
    out.append(cp < 0 ? kReplacement : bytes.substr(start, i - start));
  }
  return out;
}

std::string lossy_path(const std::filesystem::path& p) {
  return lossy_utf8(p.native());
}

std::string debug_quote(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < valid.size()) {
    const std::size_t start = i;
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(valid.data()), i, valid.size(), cp);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_escape(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(valid, start, i - start);
    }
  }
  out += '"';
  return out;
}

std::string_view kind_name(CoreError::Kind kind) noexcept {
  using K = CoreError::Kind;
  switch (kind) {
    case K::Io:
      return "Io";
    case K::Sqlite:
      return "Sqlite";
    case K::Json:
      return "Json";
    case K::Http:
      return "Http";
    case K::Regex:
      return "Regex";
    case K::PathContainment:
      return "PathContainment";
    case K::InvalidAgentId:
      return "InvalidAgentId";
    case K::NdaIsolationViolation:
      return "NdaIsolationViolation";
    case K::ProtectedBranch:
      return "ProtectedBranch";
    case K::InvalidBranchName:
      return "InvalidBranchName";
    case K::WriterClosed:
      return "WriterClosed";
    case K::Model:
      return "Model";
    case K::Config:
      return "Config";
    case K::ManifestDrift:
      return "ManifestDrift";
    case K::Sandbox:
      return "Sandbox";
    case K::ApprovalRequired:
      return "ApprovalRequired";
    case K::McpClient:
      return "McpClient";
    case K::Internal:
      return "Internal";
  }
  return "Unknown";
}

CoreError CoreError::io(std::string text, int code) {
  CoreError e(Kind::Io);
  e.a_ = std::move(text);
  e.code_ = code;
  return e;
}

CoreError CoreError::io(const std::error_code& ec) {
  return io(fmt::format("{} (os error {})", ec.message(), ec.value()), ec.value());
}

CoreError CoreError::io(const std::error_code& ec, const std::filesystem::path& path) {
  return io(fmt::format("{}: {} (os error {})", lossy_path(path), ec.message(), ec.value()),
            ec.value());
}

CoreError CoreError::sqlite(std::string text, int code) {
  CoreError e(Kind::Sqlite);
  e.a_ = std::move(text);
  e.code_ = code;
  return e;
}

#define ZORV_TEXT_ERROR(fn, K)             \
  CoreError CoreError::fn(std::string t) { \
    CoreError e(Kind::K);                  \
    e.a_ = std::move(t);                   \
    return e;                              \
  }

ZORV_TEXT_ERROR(json, Json)
ZORV_TEXT_ERROR(regex, Regex)
ZORV_TEXT_ERROR(invalid_agent_id, InvalidAgentId)
ZORV_TEXT_ERROR(protected_branch, ProtectedBranch)
ZORV_TEXT_ERROR(invalid_branch_name, InvalidBranchName)
ZORV_TEXT_ERROR(model, Model)
ZORV_TEXT_ERROR(config, Config)
ZORV_TEXT_ERROR(sandbox, Sandbox)
ZORV_TEXT_ERROR(approval_required, ApprovalRequired)
ZORV_TEXT_ERROR(mcp_client, McpClient)
ZORV_TEXT_ERROR(internal, Internal)
#undef ZORV_TEXT_ERROR

CoreError CoreError::http(std::string text, int code) {
  CoreError e(Kind::Http);
  e.a_ = std::move(text);
  e.code_ = code;
  return e;
}

CoreError CoreError::path_containment(std::filesystem::path root, std::filesystem::path candidate) {
  CoreError e(Kind::PathContainment);
  e.root_ = std::move(root);
  e.candidate_ = std::move(candidate);
  return e;
}

CoreError CoreError::nda_isolation_violation(std::filesystem::path project_root) {
  CoreError e(Kind::NdaIsolationViolation);
  e.root_ = std::move(project_root);
  return e;
}

CoreError CoreError::writer_closed() {
  return CoreError(Kind::WriterClosed);
}

CoreError CoreError::manifest_drift(std::string server, std::string expected, std::string actual) {
  CoreError e(Kind::ManifestDrift);
  e.a_ = std::move(server);
  e.b_ = std::move(expected);
  e.c_ = std::move(actual);
  return e;
}

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + a_;
    case Kind::Sqlite:
      return "SQLite error: " + a_;
    case Kind::Json:
      return "JSON serialization error: " + a_;
    case Kind::Http:
      return "HTTP client error: " + a_;
    case Kind::Regex:
      return "Regex error: " + a_;
    case Kind::PathContainment:
      return fmt::format("Path containment violation: '{}' escapes root '{}'",
                         lossy_path(candidate_), lossy_path(root_));
    case Kind::InvalidAgentId:
      return fmt::format("Invalid agent identifier '{}': must match [a-z0-9][a-z0-9_-]{{0,63}}",
                         a_);
    case Kind::NdaIsolationViolation:
      return fmt::format(
          "NDA isolation violation: project '{}' is isolated and cannot access shared or "
          "cross-agent stores",
          lossy_path(root_));
    case Kind::ProtectedBranch:
      return fmt::format("Protected branch edit blocked: '{}'", a_);
    case Kind::InvalidBranchName:
      return fmt::format("Branch '{}' does not match any configured template in .zorv/config.json",
                         a_);
    case Kind::WriterClosed:
      return "Database writer channel closed";
    case Kind::Model:
      return "Model error: " + a_;
    case Kind::Config:
      return "Invalid configuration: " + a_;
    case Kind::ManifestDrift:
      return fmt::format("Manifest drift detected for '{}': expected {}, got {}", a_, b_, c_);
    case Kind::Sandbox:
      return "Sandbox execution error: " + a_;
    case Kind::ApprovalRequired:
      return "Approval required: " + a_;
    case Kind::McpClient:
      return "MCP client error: " + a_;
    case Kind::Internal:
      return "Internal error: " + a_;
  }
  return a_;
}

std::string CoreError::debug() const {
  const std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::Io:
    case Kind::Sqlite:
    case Kind::Json:
    case Kind::Http:
    case Kind::Regex:
      if (code_ != 0) {
        return fmt::format("{}(Error {{ code: {}, message: {} }})", name, code_, debug_quote(a_));
      }
      return fmt::format("{}(Error {{ message: {} }})", name, debug_quote(a_));
    case Kind::PathContainment:
      return fmt::format("PathContainment {{ root: {}, candidate: {} }}",
                         debug_quote(lossy_path(root_)), debug_quote(lossy_path(candidate_)));
    case Kind::NdaIsolationViolation:
      return fmt::format("NdaIsolationViolation({})", debug_quote(lossy_path(root_)));
    case Kind::WriterClosed:
      return name;
    case Kind::ManifestDrift:
      return fmt::format("ManifestDrift {{ server: {}, expected: {}, actual: {} }}",
                         debug_quote(a_), debug_quote(b_), debug_quote(c_));
    default:
      return fmt::format("{}({})", name, debug_quote(a_));
  }
}

}  // namespace zorv::error
