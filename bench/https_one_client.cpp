// One lean HTTPS client of a running zorv-desktop's /mcp: libcurl, one kept-alive TLS
// connection, HTTP/1.1, one session, the same JSON-RPC bodies and headers as
// bench/peers_small_home.mjs sends with Node's client. It separates what a client costs from
// what the server costs: the same run with Node's `https.request` spends about a millisecond of
// its own CPU an answer.
//
//   https_one_client --port=N --ca=cert.pem --token-file=token --queries=queries.json
//                    [--runs=3] [--calls=300] [--warm=20] [--pid=N] [--ping]
//
// queries.json is a JSON array of query strings, sent in turn as `ctx_retrieve` calls. Prints
// one JSON line a run: p50_ms, p95_ms (time of each call from the request's start to the
// reply's last byte), wire_p50_ms, wire_p95_ms (from the moment the request is handed to the
// socket to the reply's last byte read: the client's own work before and after taken out),
// answer_bytes (mean size of the answer's text), found (answers with hits), failures, load1
// (the 1-minute load average at the run's end). With `--pid` of the server, also
// server_cpu_ms_per_call: the CPU time of all its threads over the run (`/proc/<pid>/stat`)
// divided by the calls, and server_switches_per_call: the context switches of its threads over
// the run (`/proc/<pid>/task/*/status`) divided by the calls. With `--ping`, each run is followed
// by as many MCP `ping` calls on the same connection, their wire p50 as ping_wire_p50_ms.
//
//   https_one_client ... --clients=N [--seconds=3] [--runs=3]
//
// N such clients at once instead, each on a thread and a connection of its own, each sending
// the queries in turn (starting at another one) as soon as its last answer is read, for
// `--seconds` a run: one JSON line a run with clients, calls, rps, p50_ms, p99_ms, failures,
// load1. A client's own cost is small enough here that the server, not the client, is what
// is measured at 16 clients.
#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Reply {
  long status = 0;
  std::string body;
  std::string session;
  double wire_ms = 0;  // the request handed to the socket until the reply's last byte
};

// CPU time of every thread of `pid` so far, in milliseconds (utime + stime; threads that ended
// are counted in the process's own figures).
double processCpuMs(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read /proc/<pid>/stat");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches of every thread of `pid` still running (voluntary and not, from
// `/proc/<pid>/task/*/status`): how often the server's threads went to sleep or were put aside.
double processSwitches(long pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

double load1() {
  double avg[1] = {0};
  return ::getloadavg(avg, 1) == 1 ? avg[0] : 0.0;
}

double percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0.0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
}

size_t onBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* out) {
  const std::string line(data, size * count);
  const std::string name = "mcp-session-id:";
  if (line.size() > name.size()) {
    std::string head = line.substr(0, name.size());
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (head == name) {
      std::string value = line.substr(name.size());
      const auto first = value.find_first_not_of(" \t");
      const auto last = value.find_last_not_of(" \t\r\n");
      *static_cast<std::string*>(out) =
          first == std::string::npos ? "" : value.substr(first, last - first + 1);
    }
  }
  return size * count;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Client {
 public:
  Client(int port, const std::string& ca, std::string token) : token_(std::move(token)) {
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    url_ = "https://localhost:" + std::to_string(port) + "/mcp";
    resolve_ =
        curl_slist_append(nullptr, ("localhost:" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
  }
  ~Client() {
    curl_slist_free_all(resolve_);
    curl_easy_cleanup(curl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply post(const std::string& body) {
    Reply reply;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
    headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    if (!session_.empty()) {
      headers = curl_slist_append(headers, ("Mcp-Session-Id: " + session_).c_str());
      headers = curl_slist_append(headers, "Mcp-Protocol-Version: 2025-06-18");
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.session);
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK)
      throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_off_t pretransfer = 0;
    curl_off_t total = 0;
    curl_easy_getinfo(curl_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(curl_, CURLINFO_TOTAL_TIME_T, &total);
    reply.wire_ms = static_cast<double>(total - pretransfer) / 1000.0;
    return reply;
  }

  void open() {
    const Reply init =
        post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
             R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    if (init.session.empty()) {
      throw std::runtime_error("initialize failed: " + std::to_string(init.status) + " " +
                               init.body);
    }
    session_ = init.session;
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // The body Node's JSON.stringify gives for the same call.
  std::string callBody(const std::string& query) {
    nlohmann::json body = {
        {"jsonrpc", "2.0"},
        {"id", id_++},
        {"method", "tools/call"},
        {"params", {{"name", "ctx_retrieve"}, {"arguments", {{"query", query}}}}}};
    return body.dump();
  }

  std::string pingBody() {
    return nlohmann::json({{"jsonrpc", "2.0"}, {"id", id_++}, {"method", "ping"}}).dump();
  }

 private:
  CURL* curl_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::string url_;
  std::string token_;
  std::string session_;
  int id_ = 10;
};

// `clients` clients at once for `seconds`, after a few warm calls each.
nlohmann::json concurrentRun(int port, const std::string& ca, const std::string& token,
                             const std::vector<std::string>& queries, int clients, double seconds) {
  std::vector<std::unique_ptr<Client>> conns;
  for (int c = 0; c < clients; ++c) {
    conns.push_back(std::make_unique<Client>(port, ca, token));
    conns.back()->open();
    for (int i = 0; i < 5; ++i)
      conns.back()->post(conns.back()->callBody(queries[i % queries.size()]));
  }
  std::vector<std::vector<double>> ms(clients);
  std::vector<int> failures(clients, 0);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::duration<double>(seconds);
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (size_t n = static_cast<size_t>(c); std::chrono::steady_clock::now() < deadline; ++n) {
          const auto t0 = std::chrono::steady_clock::now();
          try {
            const Reply reply = conns[c]->post(conns[c]->callBody(queries[n % queries.size()]));
            if (reply.status != 200 || reply.body.find("\"isError\":true") != std::string::npos) {
              ++failures[c];
              continue;
            }
          } catch (const std::exception&) {
            ++failures[c];
            continue;
          }
          ms[c].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
      });
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<double> all;
  int failed = 0;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), ms[c].begin(), ms[c].end());
    failed += failures[c];
  }
  return {{"clients", clients},
          {"calls", all.size()},
          {"rps", static_cast<double>(all.size()) / elapsed},
          {"p50_ms", percentile(all, 0.5)},
          {"p99_ms", percentile(all, 0.99)},
          {"failures", failed},
          {"load1", load1()}};
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    const auto eq = a.find('=');
    flags[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "1" : a.substr(eq + 1);
  }
  const auto flag = [&](const std::string& name, const std::string& fallback) {
    const auto it = flags.find(name);
    return it == flags.end() ? fallback : it->second;
  };
  try {
    if (flags.count("port") == 0 || flags.count("ca") == 0 || flags.count("token-file") == 0 ||
        flags.count("queries") == 0) {
      std::cerr << "usage: https_one_client --port=N --ca=cert.pem --token-file=token "
                   "--queries=queries.json "
                   "[--runs=3] [--calls=300] [--warm=20] [--pid=N] [--ping] "
                   "[--clients=N [--seconds=3]]\n";
      return 2;
    }
    const int runs = std::max(1, std::stoi(flag("runs", "3")));
    const int calls = std::max(1, std::stoi(flag("calls", "300")));
    const int warm = std::max(0, std::stoi(flag("warm", "20")));
    const long pid = std::stol(flag("pid", "0"));
    const bool ping = flags.count("ping") > 0;
    std::string token = readAll(flags["token-file"]);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
      token.pop_back();
    const auto queries =
        nlohmann::json::parse(readAll(flags["queries"])).get<std::vector<std::string>>();
    if (queries.empty()) throw std::runtime_error("no queries");

    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (flags.count("clients") > 0) {
      const int clients = std::max(1, std::stoi(flags["clients"]));
      const double seconds = std::max(0.1, std::stod(flag("seconds", "3")));
      for (int r = 0; r < runs; ++r) {
        nlohmann::json row =
            concurrentRun(std::stoi(flags["port"]), flags["ca"], token, queries, clients, seconds);
        row["run"] = r + 1;
        std::cout << row.dump() << std::endl;
      }
      curl_global_cleanup();
      return 0;
    }
    {
      Client client(std::stoi(flags["port"]), flags["ca"], token);
      client.open();
      for (int i = 0; i < warm; ++i) client.post(client.callBody(queries[i % queries.size()]));
      for (int r = 0; r < runs; ++r) {
        std::vector<double> ms;
        std::vector<double> wire;
        std::vector<std::string> bodies;
        bodies.reserve(calls);
        int failures = 0;
        const double cpu0 = pid > 0 ? processCpuMs(pid) : 0.0;
        const double switches0 = pid > 0 ? processSwitches(pid) : 0.0;
        for (int i = 0; i < calls; ++i) {
          const std::string body = client.callBody(queries[i % queries.size()]);
          const auto t0 = std::chrono::steady_clock::now();
          Reply reply = client.post(body);
          const auto t1 = std::chrono::steady_clock::now();
          if (reply.status != 200) {
            ++failures;
            continue;
          }
          ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          wire.push_back(reply.wire_ms);
          bodies.push_back(std::move(reply.body));
        }
        const double cpu_ms = pid > 0 ? processCpuMs(pid) - cpu0 : 0.0;
        const double switches = pid > 0 ? processSwitches(pid) - switches0 : 0.0;
        std::vector<double> ping_wire;
        if (ping) {
          for (int i = 0; i < calls; ++i) {
            const Reply reply = client.post(client.pingBody());
            if (reply.status == 200) ping_wire.push_back(reply.wire_ms);
          }
        }
        // The answers are read after the timed calls, as text the way the Node run counts it.
        size_t bytes = 0;
        int found = 0;
        int answered = 0;
        for (const auto& body : bodies) {
          const auto msg = nlohmann::json::parse(body, nullptr, false);
          if (msg.is_discarded() || !msg.contains("result") ||
              msg["result"].value("isError", false)) {
            ++failures;
            continue;
          }
          std::string text;
          for (const auto& c : msg["result"].value("content", nlohmann::json::array()))
            text += c.value("text", "");
          bytes += text.size();
          ++answered;
          if (text.find("\"hits\":[{") != std::string::npos) ++found;
        }
        nlohmann::json row = {
            {"run", r + 1},
            {"p50_ms", percentile(ms, 0.5)},
            {"p95_ms", percentile(ms, 0.95)},
            {"wire_p50_ms", percentile(wire, 0.5)},
            {"wire_p95_ms", percentile(wire, 0.95)},
            {"answer_bytes", answered == 0 ? 0 : bytes / static_cast<size_t>(answered)},
            {"found", found},
            {"failures", failures},
            {"load1", load1()}};
        if (pid > 0) {
          row["server_cpu_ms_per_call"] = cpu_ms / std::max<size_t>(1, ms.size());
          row["server_switches_per_call"] = switches / std::max<size_t>(1, ms.size());
        }
        if (ping) row["ping_wire_p50_ms"] = percentile(ping_wire, 0.5);
        std::cout << row.dump() << std::endl;
      }
    }
    curl_global_cleanup();
  } catch (const std::exception& e) {
    std::cerr << "https_one_client: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
