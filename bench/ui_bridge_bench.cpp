// POST /ipc/command with an executor that answers at once, beside a bare loopback HTTP round
// trip on the same listener (no decoding, no token check): the bridge's own cost is the
// difference (target: within 1.5x of the bare round trip).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "platform/http_client.hpp"
#include "server/bridge_server.hpp"
#include "server/http_listener.hpp"

namespace {

using namespace zorv;

// Both benchmarks build their request here with the same body, so they differ in the server side
// and the token and not in the payload. The proxy is turned off so that the call goes straight to
// the loopback address.
platform::HttpRequest post_call(std::uint16_t port, std::string body,
                                std::optional<std::string> token) {
  platform::HttpRequest call;
  call.method = "POST";
  call.url = fmt::format("http://127.0.0.1:{}/ipc/command", port);
  call.headers = {{"Content-Type", "application/json"}};
  call.body = std::move(body);
  call.bearer = std::move(token);
  call.timeout = std::chrono::seconds(5);
  call.no_proxy = true;
  return call;
}

void BM_RawLoopbackRoundTrip(benchmark::State& state) {
  // Port 0 lets the system pick a free port, which is read back through port() when the request is
  // built.
  auto listener = *ui_bridge::BridgeListener::bind(0);
  ui_bridge::BridgeRoutes routes;
  // The empty optional carries no early reply, and the request's head is not looked at, so the
  // token "x" is only a filler.
  routes.check_head = [](const ui_bridge::BridgeRequest&) {
    return std::optional<ui_bridge::BridgeReply>{};
  };
  routes.handle = [](ui_bridge::BridgeRequest, ui_bridge::ReplySink reply) {
    reply({200, "application/json", R"({"ok":true})"});
  };
  listener->serve(std::move(routes));
  const auto call =
      post_call(listener->port(), R"({"request_id":"r","command":{"action":"ping"}})", "x");
  for (auto _ : state) benchmark::DoNotOptimize(platform::http_request(call));
}
BENCHMARK(BM_RawLoopbackRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_IpcCommandInstantExecutor(benchmark::State& state) {
  const auto home = std::filesystem::temp_directory_path() / "zorv-ui-bridge-bench";
  ::unsetenv("ZORV_UI_BRIDGE_PATH");
  // The executor calls done before it returns, so no work of a real command enters the time. It
  // hands the request id back in its response.
  auto handle =
      *ui_bridge::start_ui_bridge_server(home, [](ui_bridge::UiCommandEnvelope e, auto done) {
        ui_bridge::UiResponse r;
        r.request_id = std::move(e.request_id);
        r.ok = true;
        done(std::move(r));
      });
  const auto call = post_call(handle->port(), R"({"request_id":"r","command":{"action":"ping"}})",
                              handle->token());
  for (auto _ : state) benchmark::DoNotOptimize(platform::http_request(call));
  // The server is let go before its home folder is deleted.
  handle.reset();
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_IpcCommandInstantExecutor)->Unit(benchmark::kMicrosecond);

}  // namespace
