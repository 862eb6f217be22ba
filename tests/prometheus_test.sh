#!/usr/bin/env bash
# The metrics listener against the real Prometheus tools, all on loopback:
#   1. METRICS_ADDR unset: the service listens on 8081 alone. Malformed, or naming 8081: start-up
#      stops with a log line naming it and status 2, and 8081 is never opened.
#   2. METRICS_ADDR set: GET /metrics answers in the text format 0.0.4 and passes
#      `promtool check metrics`; other paths are 404, other methods 405.
#   3. A Prometheus server (1 s scrape interval, storage in a temp folder) scrapes it while a short,
#      bounded load runs; its query API then gives back the counts the load sent: requests by method,
#      replies the server made by itself, identity lookups by outcome, the outbound connections.
# Runs inside scripts/test's network namespace (it needs TEST_DB_* and the test MariaDB):
#   tests/prometheus_test.sh BUILD_DIR
set -euo pipefail
# The service with the test's settings and those given; run it in a subshell (`&`), as it execs.
rota() {
  exec env -i DB_USER="$TEST_DB_USER" DB_PASSWORD="$TEST_DB_PASSWORD" DB_HOST=127.0.0.1 DB_NAME="$TEST_DB_NAME" \
    AUTH_HOST=127.0.0.1:8090 "$@" "$build/rota"
}
# Run as `$0 --rota BUILD_DIR SETTINGS...`, it is that (for `timeout`, which cannot run a function).
if [ "$1" = --rota ]; then
  build=$2
  shift 2
  rota "$@"
  exit
fi
build=$(realpath "$1")
work=$(mktemp -d /tmp/rota-prometheus.XXXXXX)
: "${TEST_DB_USER:?run it through scripts/test}"
metrics=127.0.0.1:9464
prom=127.0.0.1:9090

pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "prometheus_test: a step failed at line $LINENO" >&2' ERR
fail() {
  echo "prometheus_test: FAIL: $*" >&2
  tail -5 "$work"/*.err >&2 2>/dev/null || true
  exit 1
}
pass() { echo "prometheus_test: ok: $*" >&2; }

# Waits until something answers HTTP at $1 (the URL), while process $2 lives.
await() {
  for _ in $(seq 1 400); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    kill -0 "$2" 2>/dev/null || fail "$1: the process ended: $(cat "$work"/*.err)"
    sleep 0.05
  done
  fail "$1 does not answer"
}
listening() { ss -Hltn | awk '{print $4}' | sort | tr '\n' ' '; }

"$build/identity_stub" 8090 </dev/null >/dev/null 2>"$work/identity.err" &
pids+=($!)
await http://127.0.0.1:8090/ "${pids[-1]}"

# 1. Unset, malformed, on 8081.
before=$(listening)
rota </dev/null >/dev/null 2>"$work/off.err" &
off=$!
pids+=($off)
await http://127.0.0.1:8081/ "$off"
opened=$(comm -13 <(echo "$before" | tr ' ' '\n' | sort) <(listening | tr ' ' '\n' | sort) | tr '\n' ' ')
[ "$opened" = "*:8081 " ] || [ "$opened" = "[::]:8081 " ] || fail "METRICS_ADDR unset: opened $opened"
kill -TERM "$off" && wait "$off" || true
pass "unset: only 8081 listens"
for bad in "localhost:9464" "127.0.0.1" ":0" "[::1:9464" "127.0.0.1:8081" ":8081"; do
  status=0
  timeout 20 "$0" --rota "$build" METRICS_ADDR="$bad" </dev/null >/dev/null 2>"$work/bad.txt" || status=$?
  [ "$status" -eq 2 ] || fail "METRICS_ADDR=$bad: status $status"
  grep -qF "METRICS_ADDR \"$bad\"" "$work/bad.txt" || fail "METRICS_ADDR=$bad: no line naming it: $(head -2 "$work/bad.txt")"
done
pass "malformed METRICS_ADDR stops start-up with status 2"

# 2. The scrape itself.
rota METRICS_ADDR="$metrics" </dev/null >/dev/null 2>"$work/rota.err" &
pids+=($!)
await http://127.0.0.1:8081/ "${pids[-1]}"
curl -s -D "$work/head.txt" -o "$work/scrape.txt" "http://$metrics/metrics" || fail "scrape: curl status $?"
grep -qi '^content-type: text/plain; version=0.0.4; charset=utf-8' "$work/head.txt" || fail "content type: $(cat "$work/head.txt")"
promtool check metrics <"$work/scrape.txt" >"$work/promtool.txt" 2>&1 || fail "promtool check metrics: $(cat "$work/promtool.txt")"
grep -q '^rota_build_info{version="[^"]*"} 1$' "$work/scrape.txt" || fail "no build info"
grep -q '^rota_db_connections_open 1$' "$work/scrape.txt" || fail "the start-up ping's connection is not counted open"
for probe in "GET /other 404" "POST /metrics 405" "HEAD /metrics 405"; do
  read -r method path want <<<"$probe"
  got=$(curl -s -o /dev/null -w '%{http_code}' -X "$method" "http://$metrics$path")
  [ "$got" = "$want" ] || fail "$method $path: $got, want $want"
done
pass "GET /metrics passes promtool check metrics; other paths 404, other methods 405"

# 3. Prometheus scrapes it under a bounded load.
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: rota
    static_configs:
      - targets: ["$metrics"]
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" --web.listen-address="$prom" \
  </dev/null >/dev/null 2>"$work/prometheus.err" &
pids+=($!)
await "http://$prom/-/ready" "${pids[-1]}"
# The value of an instant query, or nothing while it has none.
query() {
  curl -s --max-time 2 --get --data-urlencode "query=$1" "http://$prom/api/v1/query" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}
# Waits until the query gives $2.
expect() {
  local got=""
  for _ in $(seq 1 60); do
    got=$(query "$1")
    [ "$got" = "$2" ] && return 0
    sleep 0.5
  done
  fail "$1 is ${got:-empty}, want $2"
}
expect 'up{job="rota"}' 1
# What came before the load (the readiness probes): scraped already, and nothing adds to it meanwhile.
base_get=$(query 'sum(rota_http_requests_total{method="GET",class="2xx"})')
[ -n "$base_get" ] || fail "no request count scraped"

gets=2000
# One output name for a glob is every transfer's; the status of each reply to the file.
curl -s -Z --parallel-max 8 --max-time 60 -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:8081/orders?x=[1-$gets]" \
  >"$work/codes.txt" 2>/dev/null
[ "$(grep -c '^200$' "$work/codes.txt")" -eq "$gets" ] || fail "the load: $(sort "$work/codes.txt" | uniq -c)"
curl -s --max-time 30 -o /dev/null -H 'Auth: good' "http://127.0.0.1:8081/signed/[1-20]"
curl -s --max-time 30 -o /dev/null -X POST -H 'Auth: bad' "http://127.0.0.1:8081/signed/[1-5]"
for _ in 1 2 3; do
  exec 3<>/dev/tcp/127.0.0.1/8081
  printf 'GET / HTTP/2.0\r\nHost: x\r\n\r\n' >&3
  timeout 5 cat <&3 >/dev/null
  exec 3<&-
done

expect 'sum(rota_http_requests_total{method="GET",class="2xx"})' $((base_get + gets + 20))
expect 'sum(rota_http_requests_total{method="POST"})' 5
expect 'rota_http_server_replies_total{code="505"}' 3
expect 'rota_identity_lookups_total{outcome="found"}' 20
expect 'rota_identity_lookups_total{outcome="not_found"}' 5
expect 'rota_identity_lookup_duration_seconds_count' 25
expect 'rota_http_client_connections_dialed_total + rota_http_client_connections_reused_total' 25
expect 'rota_http_client_connections_out' 0
expect 'rota_http_requests_in_flight' 0
# Every request answered, the readiness probes and the 505s too, is in the duration histogram.
expect 'sum(rota_http_request_duration_seconds_count) - sum(rota_http_requests_total)' 0
pass "Prometheus read back the $gets + 28 requests the load sent"
echo "prometheus_test: all passed" >&2
