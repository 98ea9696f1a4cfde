/*
 * Keeps one live connection per server name and runs tool discovery and tool calls over it. Both
 * operations turn their time limit into one absolute deadline, take a client from get_or_connect
 * and send their requests on its session. Sessions are also listed weakly, apart from the clients,
 * so close() can reach one that was evicted or replaced while an operation still holds it. The
 * closed flag is read before and after connecting, because a shutdown can happen during the
 * handshake.
 */
#include "mcp_pool/mcp_client_pool.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "mcp_servers/manifest_pins.hpp"
#include "redact/sanitize.hpp"

namespace zorv::mcp_pool {

std::shared_ptr<McpClientPool> new_mcp_client_pool(std::optional<core::HomeLayout> home) {
  return std::make_shared<McpClientPool>(std::move(home));
}

CoreError pool_closed() {
  return CoreError::mcp_client("the MCP client pool is closed: the program is shutting down");
}

// The flag is tested and the session added under the mutex that close() holds while it sets the
// flag and takes the list. So a session is either in the list close() takes or closed here; none
// slips between.
bool McpClientPool::track_session(const std::shared_ptr<McpSession>& session) {
  {
    std::lock_guard lock(sessions_mu_);
    if (!closed_.load()) {
      std::erase_if(sessions_, [](const std::weak_ptr<McpSession>& w) { return w.expired(); });
      sessions_.push_back(session);
      return true;
    }
  }
  // Closed after the lock is released, so a slow close does not hold up close() or other
  // connections being tracked.
  session->close();
  return false;
}

void McpClientPool::close() {
  std::vector<std::shared_ptr<McpSession>> live;
  {
    std::lock_guard lock(sessions_mu_);
    closed_.store(true);
    for (auto& w : sessions_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    sessions_.clear();
  }
  // The clients are moved out under the lock but destroyed only on return, after the threads are
  // joined. Their destructor closes the session again, so McpSession::close() must bear repeated
  // calls.
  std::map<std::string, std::shared_ptr<PooledMcpClient>> pooled;
  {
    std::unique_lock lock(clients_mu_);
    pooled.swap(clients_);
  }
  std::vector<std::thread> closers;
  for (auto& s : live) {
    try {
      closers.emplace_back([s] { s->close(); });
    } catch (const std::system_error&) {
      // When the system refuses another thread, this session is closed on the calling thread
      // instead, and the loop goes on to the rest.
      s->close();
    }
  }
  for (auto& t : closers) t.join();
}

// No lock is held while connecting, so two callers may connect to the same server at once. The
// later one to reach the slot replaces the earlier client, which lives on for as long as its
// caller holds it.
Result<std::shared_ptr<PooledMcpClient>> McpClientPool::get_or_connect(
    const McpServerConfig& config, bool from_request, Deadline deadline) {
  if (closed_.load()) return fail(pool_closed());
  std::string fingerprint = config_fingerprint(config);
  {
    std::shared_lock lock(clients_mu_);
    const auto it = clients_.find(config.name);
    if (it != clients_.end() && it->second->config_fingerprint == fingerprint) return it->second;
  }
  // The callback ignores what track_session returns: a session refused there is already closed,
  // and the check of closed_ below turns that into the error.
  auto session =
      connect_mcp_server(config, home_ ? &*home_ : nullptr, deadline,
                         [this](const std::shared_ptr<McpSession>& s) { (void)track_session(s); });
  if (!session) return fail(session.error());
  if (closed_.load()) {
    (*session)->close();
    return fail(pool_closed());
  }
  auto client = std::make_shared<PooledMcpClient>(std::move(fingerprint), std::move(*session));
  // Reached only after a successful connection, so a configuration that never connected is not
  // remembered by this path.
  if (!from_request) register_server_config(config);
  std::shared_ptr<PooledMcpClient> replaced;
  {
    std::unique_lock lock(clients_mu_);
    auto& slot = clients_[config.name];
    replaced = std::exchange(slot, client);
  }
  // `replaced` closes here, outside the lock, when nobody else holds it.
  return client;
}

void McpClientPool::evict(const std::string& name) {
  // Declared outside the locked block so that the client, and with it perhaps a slow session
  // close, is destroyed after clients_mu_ is free.
  std::shared_ptr<PooledMcpClient> removed;
  {
    std::unique_lock lock(clients_mu_);
    const auto it = clients_.find(name);
    if (it == clients_.end()) return;
    removed = std::move(it->second);
    clients_.erase(it);
  }
}

void McpClientPool::register_server_config(const McpServerConfig& config) {
  std::unique_lock lock(configs_mu_);
  configs_.insert_or_assign(config.name, config);
}

std::optional<McpServerConfig> McpClientPool::registered_server_config(
    const std::string& name) const {
  std::shared_lock lock(configs_mu_);
  const auto it = configs_.find(name);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

// A member of the wrong type counts as absent: the name stays empty, and the description or hint
// stays unset, which is distinct from false. The input schema is taken whatever its type, and an
// empty object stands in when there is none.
DiscoveredToolInfo discovered_tool_info(const json::Value& tool) {
  DiscoveredToolInfo info;
  if (const auto it = tool.find("name"); it != tool.end() && it->is_string()) {
    info.name = it->get<std::string>();
  }
  if (const auto it = tool.find("description"); it != tool.end() && it->is_string()) {
    info.description = redact::sanitize_untrusted_text(it->get<std::string>());
  }
  if (const auto it = tool.find("inputSchema"); it != tool.end()) {
    info.input_schema = Json(*it);
  } else {
    info.input_schema = Json::object();
  }
  if (const auto it = tool.find("annotations"); it != tool.end() && it->is_object()) {
    if (const auto h = it->find("readOnlyHint"); h != it->end() && h->is_boolean()) {
      info.read_only_hint = h->get<bool>();
    }
    if (const auto h = it->find("destructiveHint"); h != it->end() && h->is_boolean()) {
      info.destructive_hint = h->get<bool>();
    }
  }
  return info;
}

Result<McpServerDiscovery> McpClientPool::discover_tools(const McpServerConfig& config,
                                                         bool from_request, Deadline deadline) {
  // One limit for the whole discovery, retry included: a server that fails its first listing
  // and then never answers must not hold the caller past it.
  auto end = Clock::now() + kDiscoveryTimeout;
  // The earlier limit wins: a caller's deadline 5 s away cuts the 15 s to 5, while one 60 s away
  // leaves 15.
  if (deadline && *deadline < end) end = *deadline;
  const auto timed_out_text = [&] {
    return CoreError::mcp_client(fmt::format("Timed out discovering tools from '{}'", config.name));
  };
  const auto timed_out = [&](std::shared_ptr<PooledMcpClient>& client) {
    // The local share goes first, so that evict drops the last one when no other operation holds
    // the client, and the session ends there.
    client.reset();
    evict(config.name);
    return timed_out_text();
  };
  // A connection cut off because the discovery's limit passed is the discovery timing out,
  // whichever step was waiting then; only a handshake that failed, or ran out of its own
  // shorter limit, while the discovery still had time is reported as the handshake's failure.
  // Nothing was pooled by a failed connection, so there is nothing to evict.
  const auto connect_failed = [&](const CoreError& error) {
    return Clock::now() >= end ? timed_out_text() : error;
  };
  auto client = get_or_connect(config, from_request, end);
  if (!client) return fail(connect_failed(client.error()));
  auto listed = list_all_tools(*(*client)->session, end);
  if (!listed) {
    if (listed.error().timed_out) return fail(timed_out(*client));
    const std::string first = listed.error().text;
    // Without the eviction get_or_connect would find the same fingerprint and hand back the
    // connection that just failed. The retry keeps the same `end`, so it gets only the time left.
    client->reset();
    evict(config.name);
    auto again = get_or_connect(config, from_request, end);
    if (!again) return fail(connect_failed(again.error()));
    listed = list_all_tools(*(*again)->session, end);
    if (!listed && listed.error().timed_out) return fail(timed_out(*again));
    if (!listed) {
      return fail(CoreError::mcp_client(fmt::format("list_all_tools '{}' failed: {} (after {})",
                                                    config.name, listed.error().text, first)));
    }
  }
  McpServerDiscovery discovery;
  discovery.server_name = config.name;
  discovery.transport = std::string(config.transport.label());
  // Hashed from the tools as the server listed them, not from the sanitised records built below.
  discovery.manifest_sha256 = mcp_servers::tools_manifest_sha256(*listed);
  discovery.tools.reserve(listed->size());
  for (const auto& tool : *listed) discovery.tools.push_back(discovered_tool_info(tool));
  return discovery;
}

json::Value shape_tool_output(const json::Value& result) {
  if (const auto it = result.find("structuredContent"); it != result.end() && !it->is_null()) {
    return *it;
  }
  std::string text;
  // A flag rather than a test for empty text, because a first item may itself be empty: items ""
  // and "a" give a line feed and then "a".
  bool first = true;
  if (const auto it = result.find("content"); it != result.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_object() || item.value("type", "") != "text") continue;
      const auto t = item.find("text");
      if (t == item.end() || !t->is_string()) continue;
      if (!first) text += '\n';
      text += t->get<std::string>();
      first = false;
    }
  }
  // A single item 42 comes back as a number, while items 1 and 2 join to two lines that are not
  // one JSON document and come back as a string.
  if (auto parsed = json::parse(text, json::DuplicateKeys::LastWins)) return std::move(*parsed);
  return json::Value(text);
}

Result<json::Value> McpClientPool::call_tool(const McpServerConfig& config,
                                             const std::string& server_name,
                                             const std::string& tool, const json::Value& arguments,
                                             std::chrono::milliseconds timeout, bool from_request) {
  // Connecting and calling share the timeout: of 30 s, a handshake that takes 4 leaves 26 for the
  // call.
  const auto deadline = Clock::now() + timeout;
  auto client = get_or_connect(config, from_request, deadline);
  if (!client) return fail(client.error());
  json::Value params = json::Value::object();
  params["name"] = tool;
  // Null sends no arguments at all, and any other non-object is wrapped, so 5 is sent as {"value":
  // 5}.
  if (arguments.is_object()) {
    params["arguments"] = arguments;
  } else if (!arguments.is_null()) {
    json::Value wrapped = json::Value::object();
    wrapped["value"] = arguments;
    params["arguments"] = std::move(wrapped);
  }
  auto result = (*client)->session->request("tools/call", std::move(params), deadline);
  if (!result) {
    if (result.error().timed_out) {
      return fail(CoreError::mcp_client(
          fmt::format("Timed out calling '{}.{}' after {}s", server_name, tool,
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
    }
    return fail(CoreError::mcp_client(
        fmt::format("Tool '{}.{}' error: {}", server_name, tool, result.error().text)));
  }
  json::Value output = result->is_object() ? shape_tool_output(*result) : json::Value("");
  // Done before the isError check because the error message below quotes this output too.
  redact::redact_json_value(output);
  // A tool reports its own failure inside a reply that succeeded as a request, so this is checked
  // apart from result.error().
  const auto is_error = result->find("isError");
  if (is_error != result->end() && is_error->is_boolean() && is_error->get<bool>()) {
    return fail(CoreError::mcp_client(fmt::format("Tool '{}.{}' returned error: {}", server_name,
                                                  tool, json::write_compact(output))));
  }
  return output;
}

}  // namespace zorv::mcp_pool
