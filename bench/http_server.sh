#!/usr/bin/env bash
# Small GETs with "Connection: close", one connection at a time, against this project's HttpServer
# and against nginx with one worker serving the same body; prints requests per second and p99
# latency side by side and as ratios. Loopback only; each wrk run lasts DURATION seconds (default 5).
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
duration="${DURATION:-5}"

require_tools wrk
require_nginx

build_release build-bench bench_HttpServer
make_work_dir

# The same 36-byte body and content type as the HttpServer's answer.
printf '{"status":"ok","schema_version":1}\n' >"$work/small"

mkfifo "$work/port"
build-bench/bin/bench_HttpServer --serve >"$work/port" &
pids+=("$!")
read -r server_port <"$work/port"

start_nginx "$work" 'location = /small { default_type "application/json; charset=utf-8"; }'
nginx_port="$NGINX_PORT"

# Waits (at most 5 s) until a GET on the port answers.
await() {
  for _ in $(seq 50); do
    curl -fs "http://127.0.0.1:$1/small" >/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}
await "$server_port"
await "$nginx_port"

# Prints "requests_per_second p99_microseconds" for one wrk run.
measure() {
  wrk -t1 -c1 -d"${duration}s" --latency -H "Connection: close" "http://127.0.0.1:$1/small" |
    awk '
      function micros(text) {
        if (text ~ /us$/) return substr(text, 1, length(text) - 2) + 0
        if (text ~ /ms$/) return substr(text, 1, length(text) - 2) * 1000
        if (text ~ /s$/) return substr(text, 1, length(text) - 1) * 1000000
        return text + 0
      }
      /Requests\/sec:/ { rps = $2 }
      $1 == "99%" { p99 = micros($2) }
      END { printf "%s %s\n", rps, p99 }'
}

read -r ours_rps ours_p99 < <(measure "$server_port")
read -r nginx_rps nginx_p99 < <(measure "$nginx_port")

printf '%-12s %14s %14s\n' "" "requests/s" "p99 (us)"
printf '%-12s %14.0f %14.1f\n' "HttpServer" "$ours_rps" "$ours_p99"
printf '%-12s %14.0f %14.1f\n' "nginx" "$nginx_rps" "$nginx_p99"
awk -v a="$ours_rps" -v b="$nginx_rps" -v c="$ours_p99" -v d="$nginx_p99" \
  'BEGIN { printf "ratio HttpServer/nginx: requests/s %.2f, p99 %.2f\n", a / b, c / d }'
