# The README's first curl session, run as written against a fresh registry (only its address and
# the printed password filled in): it must publish a signed release whose stored signature verifies
# over the signed text it describes, download it whole and yank it, and run again as the README says.
source "$(dirname "$0")/lib.sh"
readme="$(dirname "$0")/../../README.md"

dir="$(new_dir)"
password="walk-through-$RANDOM-secret"
QEL_REGISTRY_ADMIN_PASSWORD="$password" start_registry "$dir/data"

# The first sh block after the walk-through's opening sentence.
script="$(awk '/^A first session with/ { found = 1 } found && /^```sh$/ { inside = 1; next }
               inside && /^```$/ { exit } inside { print }' "$readme")"
[ -n "$script" ] || fail "no walk-through in the README"
grep -q "^password='the password that ./run.sh printed'$" <<<"$script" || fail "no password line to fill in"
script="${script//127.0.0.1:8080/127.0.0.1:$PORT}"
script="${script//the password that .\/run.sh printed/$password}"

work="$dir/work"
mkdir -p "$work"
# The token that the walk-through minted, for the checks below.
output="$(cd "$work" && bash -euo pipefail -c "$script"$'\n''echo "minted-token=$token"' 2>&1)" ||
    fail "walk-through failed: $output"
token="$(sed -n 's/^minted-token=//p' <<<"$output")"
grep -qx identical <<<"$output" || fail "no 'identical' in: $output"
grep -q '"yanked":true' <<<"$output" || fail "not yanked: $output"
# The audit log it reads ends with the yank, by the token's user.
grep -qxF '{"actor":"admin","action":"package.yank","target":"mylib@1.0.0","outcome":"ok"}' <<<"$output" ||
    fail "the audit log read shows no yank: $output"

# The stored signature verifies over the three-line text that the README says is signed.
http GET /api/v1/packages/mylib/1.0.0
expect_eq "$STATUS" 200
digest="$(sha256sum "$work/pkg.tar" | cut -c1-64)"
signature="$(jq -r .signature <<<"$BODY")"
[ "${#signature}" -eq 128 ] || fail "no signature stored: $BODY"
printf 'qel-package-v1\n%s@%s\nsha256:%s\n' mylib 1.0.0 "$digest" >"$work/signed.txt"
python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read().strip()))' <<<"$signature" >"$work/signature.bin"
openssl pkey -in "$work/signing-key.pem" -pubout -out "$work/public.pem"
openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$work/signed.txt" \
    -sigfile "$work/signature.bin" >/dev/null || fail "the stored signature does not verify"

# Run again as the README says, in the same directory with another version: it publishes, downloads
# and yanks that release, and leaves the first one as it was.
grep -qx 'version=1.0.0 .*' <<<"$script" || fail "no version line to change"
again="$(sed 's/^version=1\.0\.0 /version=1.0.1 /' <<<"$script")"
output="$(cd "$work" && bash -euo pipefail -c "$again" 2>&1)" || fail "the second run failed: $output"
grep -qx identical <<<"$output" || fail "no 'identical' in the second run: $output"
grep -qxF '{"actor":"admin","action":"package.yank","target":"mylib@1.0.1","outcome":"ok"}' <<<"$output" ||
    fail "the second run yanked no 1.0.1: $output"
for version in 1.0.0 1.0.1; do
    http GET "/api/v1/packages/mylib/$version"
    expect_eq "$(jq -r .yanked <<<"$BODY")" true "$version yanked"
done

# Run once more as it stands, as pasted into a shell (no -e): what the README says a user sees then.
output="$(cd "$work" && bash -c "$script" 2>&1)"
grep -qxF '{"error":{"code":"immutable_conflict","message":"release already exists with different content digest"}}' \
    <<<"$output" || fail "no 409 body in the run as it stands: $output"
grep -qxF 'curl: (22) The requested URL returned error: 409' <<<"$output" || fail "no curl error line: $output"
grep -q '^pkg.tar mylib-1.0.0-download.tar differ: ' <<<"$output" || fail "no cmp difference: $output"
! grep -qx identical <<<"$output" || fail "the run as it stands says identical: $output"
grep -qxF '{"yanked":true}' <<<"$output" || fail "the yank did not answer again: $output"
grep -qxF '{"actor":"admin","action":"package.publish","target":"mylib@1.0.0","outcome":"conflict"}' <<<"$output" ||
    fail "the audit log read shows no refused publish: $output"

# Versions in paths are taken as sent: "+" is build metadata, "%2B" is no version at all.
http PUT "/api/v1/packages/mylib/1.0.1+build.5" -H "Authorization: Bearer $token" --data-binary "@$work/pkg.tar"
expect_eq "$STATUS" 201
http PUT "/api/v1/packages/mylib/1.0.2%2Bbuild.5" -H "Authorization: Bearer $token" --data-binary "@$work/pkg.tar"
expect_eq "$STATUS" 400
expect_eq "$(jq -r .error.code <<<"$BODY")" invalid_version

# After a stop (the backup section's), the example section takes the yank back with a new session, as
# it says; its build and its program are the consumer check's (examples/consumer/check.sh).
stop_registry
start_registry "$dir/data"
example="$(awk '/^To run it on the release of the walk-through/ { found = 1 } found && /^```sh$/ { inside = 1; next }
                inside && /^```$/ { exit } inside { print }' "$readme")"
grep -q "^password='the password that ./run.sh printed'$" <<<"$example" || fail "no password line in the example"
example="$(grep -v -e '^cmake ' -e '^build-example/' -e '^zarn=' <<<"$example")"
example="${example//127.0.0.1:8080/127.0.0.1:$PORT}"
example="${example//the password that .\/run.sh printed/$password}"
output="$(cd "$work" && bash -euo pipefail -c "$example" 2>&1)" || fail "the example's lines failed: $output"
grep -qxF '{"yanked":false}' <<<"$output" || fail "the example did not take the yank back: $output"
http GET /api/v1/packages/mylib/1.0.0
expect_eq "$(jq -r .yanked <<<"$BODY")" false "1.0.0 after the example"
stop_registry
