# The health probe and the headers every answer carries.
source "$(dirname "$0")/lib.sh"

dir="$(new_dir)"
start_registry "$dir"
headers="$(curl -s -i "$BASE/api/v1/health")"
echo "$headers" | head -n 1 | grep -q '^HTTP/1.1 200' || fail "status: $headers"
expect_eq "$(echo "$headers" | tail -n 1)" '{"status":"ok","schema_version":1}'
echo "$headers" | grep -qi '^Content-Type: application/json; charset=utf-8' || fail "content type"
echo "$headers" | grep -qi '^X-Content-Type-Options: nosniff' || fail "nosniff"
echo "$headers" | grep -qi '^Connection: close' || fail "connection"
head_only="$(curl -s -I "$BASE/api/v1/health")"
echo "$head_only" | head -n 1 | grep -q '^HTTP/1.1 200' || fail "HEAD status"
echo "$head_only" | grep -qi '^Content-Type: application/json; charset=utf-8' || fail "HEAD content type"

http GET /api/v1/nothing-here
expect_eq "$STATUS" 404
expect_eq "$BODY" '{"error":{"code":"not_found","message":"unknown API endpoint"}}'
stop_registry
