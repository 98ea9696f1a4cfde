#include "mcp_servers/manifest_pins.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "core/home_file_lock.hpp"
#include "platform/file_status.hpp"
#include "record_kit/record.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

// Both records read from an object, fields in declaration order, or from an array holding
// every field.
namespace zorv::record_kit {

template <>
struct RecordInfo<mcp_servers::ManifestPinEntry> : NamedRecord<"ManifestPinEntry"> {
  static constexpr bool each_field_in_order = true;
  static constexpr bool full_arrays = true;
  static const auto& fields() {
    using E = mcp_servers::ManifestPinEntry;
    static const auto f =
        std::tuple{required("server_name", &E::server_name),
                   nullable("package_pin", &E::package_pin),
                   required("transport", &E::transport),
                   nullable("expected_manifest_sha256", &E::expected_manifest_sha256),
                   defaulted("required", &E::required, false),
                   required("updated_at", &E::updated_at)};
    return f;
  }
};

template <>
struct RecordInfo<mcp_servers::ManifestPinsFile> : NamedRecord<"ManifestPinsFile"> {
  static constexpr bool each_field_in_order = true;
  static constexpr bool full_arrays = true;
  static const auto& fields() {
    using F = mcp_servers::ManifestPinsFile;
    static const auto f =
        std::tuple{required("schema_version", &F::schema_version), required("pins", &F::pins)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::mcp_servers {

namespace {

constexpr std::array<std::string_view, 1> kMapKeys = {"pins"};

}  // namespace

ManifestPinsFile default_manifest_pins() {
  ManifestPinsFile file;
  file.pins.emplace(std::string(kDocsServerName),
                    ManifestPinEntry{.server_name = std::string(kDocsServerName),
                                     .package_pin = std::string(kDocsServerPackagePin),
                                     .transport = "stdio_or_http",
                                     .expected_manifest_sha256 = std::nullopt,
                                     .required = true,
                                     .updated_at = util::now_rfc3339()});
  return file;
}

Result<ManifestPinsFile> decode_manifest_pins(std::string_view text) {
  auto doc = json::parse_with_maps(text, kMapKeys);
  if (!doc) return fail(doc.error());
  return record_kit::decode_value<ManifestPinsFile>(*doc);
}

std::string encode_manifest_pins(const ManifestPinsFile& pins) {
  return json::write_pretty(record_kit::write_record_ordered(pins)) + "\n";
}

namespace {

// The last decoded content of each pins file, with the stamp and text the file had when it was
// read: the pool, the batch engine and every retrieval load the pins, and the file rarely
// changes.
class DecodedPinsCache {
 public:
  // The kept pins when the file is as it was read: the same stamp and, while that stamp could
  // still hide a rewrite, the same text.
  std::optional<ManifestPinsFile> find(const std::filesystem::path& path) {
    const auto stamp = platform::regular_file_stamp(path);
    if (!stamp) return std::nullopt;
    std::string kept_text;
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(path);
      if (it == entries_.end() || it->second.stamp != *stamp) return std::nullopt;
      if (it->second.settled) return it->second.pins;
      kept_text = it->second.text;
    }
    // Read again and compared: the same text decodes to the same pins, whenever it was written.
    auto text = util::read_file(path);
    if (!text || *text != kept_text) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stamp != *stamp || it->second.text != *text) {
      return std::nullopt;
    }
    // Read this long after its last change, the file cannot be rewritten with the same stamp.
    if (settled(*stamp)) it->second.settled = true;
    return it->second.pins;
  }
  void keep(const std::filesystem::path& path, const platform::FileStamp& stamp, std::string text,
            const ManifestPinsFile& pins) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(path, Entry{stamp, settled(stamp), std::move(text), pins});
  }

 private:
  struct Entry {
    platform::FileStamp stamp;
    bool settled = false;
    std::string text;
    ManifestPinsFile pins;
  };
  // File times advance in coarse steps: a file written just before it was read could be
  // written again within the same step, size and all, and look unchanged.
  static bool settled(const platform::FileStamp& stamp) {
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return now_ns - stamp.mtime_ns >= kSettledNs && now_ns - stamp.ctime_ns >= kSettledNs;
  }
  static constexpr std::int64_t kSettledNs = 2'000'000'000;
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

DecodedPinsCache& decoded_pins() {
  static DecodedPinsCache cache;
  return cache;
}

// `stamp` is taken before the read: a change in between is seen as a change at the next call.
Result<ManifestPinsFile> read_pins_file(const std::filesystem::path& path,
                                        const std::optional<platform::FileStamp>& stamp) {
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  auto pins = decode_manifest_pins(*text);
  if (pins && stamp) decoded_pins().keep(path, *stamp, std::move(*text), *pins);
  return pins;
}

Result<ManifestPinsFile> load_manifest_pins_locked(const core::HomeLayout& home) {
  const auto path = home.manifest_pins_path();
  if (auto cached = decoded_pins().find(path)) return std::move(*cached);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    ManifestPinsFile file = default_manifest_pins();
    if (auto saved = save_manifest_pins(home, file); !saved) return fail(saved.error());
    return file;
  }
  return read_pins_file(path, platform::regular_file_stamp(path));
}

}  // namespace

Result<ManifestPinsFile> load_manifest_pins(const core::HomeLayout& home) {
  const auto path = home.manifest_pins_path();
  if (auto cached = decoded_pins().find(path)) return std::move(*cached);
  // Every save replaces the file whole, by a rename, so one that is there is read without
  // the lock; only a missing file is written here, and two processes must not both seed it.
  if (auto stamp = platform::regular_file_stamp(path)) return read_pins_file(path, stamp);
  std::lock_guard lock(core::home_file_lock(path));
  return load_manifest_pins_locked(home);
}

Status save_manifest_pins(const core::HomeLayout& home, const ManifestPinsFile& pins) {
  const auto path = home.manifest_pins_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(CoreError::io(ec, path.parent_path()));
  return util::write_file_atomic(path, encode_manifest_pins(pins));
}

Result<bool> verify_manifest_pin(ManifestPinsFile& pins, const core::HomeLayout& home,
                                 std::string_view server, std::string_view transport,
                                 std::string_view digest, bool pin_on_first_use) {
  const auto it = pins.pins.find(server);
  if (it == pins.pins.end()) return false;
  ManifestPinEntry& entry = it->second;
  if (!entry.expected_manifest_sha256) {
    if (!pin_on_first_use) return false;
    // The file is read again under its lock, so a pin another call or process made since
    // `pins` was loaded is neither lost nor overwritten.
    std::lock_guard lock(core::home_file_lock(home.manifest_pins_path()));
    auto current = load_manifest_pins_locked(home);
    if (!current) return fail(current.error());
    auto& stored = current->pins[std::string(server)];
    if (!stored.expected_manifest_sha256) {
      stored = entry;
      stored.expected_manifest_sha256 = std::string(digest);
      stored.transport = std::string(transport);
      stored.updated_at = util::now_rfc3339();
      if (auto saved = save_manifest_pins(home, *current); !saved) return fail(saved.error());
    }
    pins = std::move(*current);
    return verify_manifest_pin(pins, home, server, transport, digest, false);
  }
  const std::string& expected = *entry.expected_manifest_sha256;
  if (!util::trim_unicode_whitespace(expected).empty() && expected == digest) return true;
  return fail(CoreError::manifest_drift(std::string(server), expected, std::string(digest)));
}

json::Value sort_json_keys(const json::Value& value) {
  if (value.is_object()) {
    std::vector<std::pair<std::string, const json::Value*>> members;
    members.reserve(value.size());
    for (const auto& [k, v] : value.items()) members.emplace_back(k, &v);
    std::ranges::sort(members, {}, &std::pair<std::string, const json::Value*>::first);
    json::Value out = json::Value::object();
    for (const auto& [k, v] : members) out[k] = sort_json_keys(*v);
    return out;
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : value) out.push_back(sort_json_keys(element));
    return out;
  }
  return value;
}

std::pair<std::string, json::Value> canonical_tool_manifest(const json::Value& tool) {
  const auto member = [&](std::string_view key) -> const json::Value* {
    if (!tool.is_object()) return nullptr;
    const auto it = tool.find(key);
    return it == tool.end() ? nullptr : &*it;
  };
  const auto either = [&](std::string_view a, std::string_view b) {
    const json::Value* v = member(a);
    return v != nullptr ? v : member(b);
  };
  const json::Value* name = member("name");
  std::string name_text = name != nullptr && name->is_string() ? name->get<std::string>() : "";

  // Keys in byte order: annotations, description, inputSchema, name, outputSchema.
  json::Value record = json::Value::object();
  const json::Value* annotations = member("annotations");
  record["annotations"] = annotations != nullptr ? sort_json_keys(*annotations) : nullptr;
  const json::Value* description = member("description");
  record["description"] = description != nullptr ? sort_json_keys(*description) : nullptr;
  const json::Value* input = either("inputSchema", "input_schema");
  record["inputSchema"] = input != nullptr ? sort_json_keys(*input) : nullptr;
  record["name"] = name_text;
  const json::Value* output = either("outputSchema", "output_schema");
  if (output != nullptr && !output->is_null()) record["outputSchema"] = sort_json_keys(*output);
  return {std::move(name_text), std::move(record)};
}

std::string tools_manifest_sha256(std::span<const json::Value> tools) {
  std::vector<std::pair<std::string, json::Value>> records;
  records.reserve(tools.size());
  for (const auto& tool : tools) records.push_back(canonical_tool_manifest(tool));
  std::ranges::stable_sort(records, {}, &std::pair<std::string, json::Value>::first);
  json::Value array = json::Value::array();
  for (auto& [_, record] : records) array.push_back(std::move(record));
  return util::sha256_hex(json::write_compact(array));
}

}  // namespace zorv::mcp_servers
