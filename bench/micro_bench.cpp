// Micro-benchmarks: the JSON decoder on a typical user record, the encoder on the sample reply,
// routing's compile and match, building an outbound request, and one outbound call to a
// loopback peer, and what the metrics hooks add to one request, off and on. Run: build/bench/micro_bench (inside a network namespace or with loopback free).
#include <benchmark/benchmark.h>

#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/json/encode.h"
#include "platform/metrics/metrics.h"
#include "platform/regex/regex.h"
#include "src/lib/auth/auth.h"
#include "src/lib/curl/curl.h"
#include "src/lib/error/errors.h"
#include "tests/support/peer.h"
#include "tests/support/run.h"

namespace {

const std::string kRecord =
    R"({"id_user":"1234567","email":"ana.souza@example.com.br","name":"Ana Souza","username":"ana.souza",)"
    R"("token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3In0.c2lnbmF0dXJl","url_token":"a1b2c3d4e5",)"
    R"("avatar":"https://cdn.example.com/avatars/1234567.png","language":"pt-BR","errors":[]})";

void DecodeUserRecord(benchmark::State& state) {
  for (auto _ : state) {
    platform::Result<auth::UserData> user = platform::json::Decode<auth::UserData>(kRecord);
    benchmark::DoNotOptimize(user);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord.size()));
  state.counters["bytes"] = static_cast<double>(kRecord.size());
}
BENCHMARK(DecodeUserRecord);

// Encoding the sample controller's reply: the three-entry error list, 229 bytes.
void EncodeErrorList(benchmark::State& state) {
  error::Errors list;
  list.InvalidParameter("username", "Usuário não disponível");
  list.InternalError("Ocorreu um erro interno");
  list.ActionForbidden("Ocorreu um erro interno2");
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::Encode(list));
}
BENCHMARK(EncodeErrorList);

// Compiling the application's pattern and matching one path, as routing does at every request:
// unanchored (0) and anchored at the path's first byte (1), as the router searches.
void CompileAndMatch(benchmark::State& state) {
  auto anchor = state.range(0) ? platform::regex::Regex::Anchor::Start : platform::regex::Regex::Anchor::None;
  for (auto _ : state) {
    auto re = platform::regex::Regex::Compile("(?m)\\/(.*)");
    benchmark::DoNotOptimize(re->FindSubmatch("/orders/123", anchor));
  }
}
BENCHMARK(CompileAndMatch)->Arg(0)->Arg(1);

// Building the identity service's request, the address parsed, as every lookup does; no I/O.
void PrepareIdentityCall(benchmark::State& state) {
  const std::map<std::string, std::string> headers{{"Auth", "t"}};
  for (auto _ : state) {
    auto prepared = platform::http::client::Prepare("POST", "http://127.0.0.1:8090/api/sign/user_data", &headers,
                                                    std::nullopt);
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(PrepareIdentityCall);

void CurlToLoopbackPeer(benchmark::State& state) {
  testing_support::Peer peer([](const testing_support::Received&) { return testing_support::ReplyWith(200, kRecord); });
  curl::Request request{.Url = "http://" + peer.HostPort() + "/api/sign/user_data", .Method = "POST",
                        .Headers = std::map<std::string, std::string>{{"Auth", "t"}}};
  for (auto _ : state) {
    auto [body, err] = testing_support::RunTask(curl::Curl(request));
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(CurlToLoopbackPeer)->UseRealTime();

// The hooks the server runs for each request: off (Arg 0) a flag's load; on (Arg 1) two clock
// reads and the adds to the thread's shard.
void MetricsPerRequest(benchmark::State& state) {
  platform::metrics::metrics_internal::enabled.store(state.range(0) == 1);
  platform::metrics::Connection counted;
  for (auto _ : state) {
    counted.Started();
    counted.Dispatched();
    counted.Answered("GET", 200);
  }
  platform::metrics::metrics_internal::enabled.store(false);
}
BENCHMARK(MetricsPerRequest)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
