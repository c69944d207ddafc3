# Publishing and downloads over curl: source releases and binary variants, their refusals, the
# release detail with its entity tag, downloads with ranges and integrity checks, the quota and
# failing saves.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

# alice publishes with a token holding "read" and "publish"; bob reads with a "read" token.
start_with_publisher
add_user bob reader
BOB="$(token_of bob '["read"]')"
[ "$BOB" != null ] || fail "no token"
session_of admin admin-secret
ADMIN_COOKIE="$COOKIE"

mkdir -p "$work/demo"
echo "hello" >"$work/demo/README"
tar -C "$work" -cf "$work/demo.tar" demo
S="$(sha256sum "$work/demo.tar" | cut -d' ' -f1)"
N="$(stat -c %s "$work/demo.tar")"
pub=(-H "Authorization: Bearer $PUB")

# 1. Publish, re-publish, conflict.
http PUT /api/v1/packages/demo/1.0.0 --data-binary @"$work/demo.tar" "${pub[@]}" -H "x-content-sha256: $S"
expect_eq "$STATUS" 201
expect_eq "$BODY" "{\"name\":\"demo\",\"version\":\"1.0.0\",\"sha256\":\"$S\"}"
http GET /api/v1/packages/demo/owners
expect_eq "$(echo "$BODY" | jq -c .owners)" '["alice"]'
expect_eq "$(stat -c %a "$dir/cas/blobs/${S:0:2}/$S")" 444
http PUT /api/v1/packages/demo/1.0.0 --data-binary @"$work/demo.tar" "${pub[@]}"
expect_eq "$STATUS" 200
expect_eq "$BODY" "{\"status\":\"already_published\",\"sha256\":\"$S\"}"
http PUT /api/v1/packages/demo/1.0.0 --data-binary "other bytes" "${pub[@]}"
expect_error 409 immutable_conflict "release already exists with different content digest"

# 2. Refusals; none leaves a staging directory.
upper="$(echo "$S" | tr a-f A-F)"
http PUT /api/v1/packages/demo2/v1.0.0 --data-binary @"$work/demo.tar" "${pub[@]}"
expect_error 400 invalid_version "release version must be strict SemVer"
http PUT /api/v1/packages/demo2/1.0.0 --data-binary @"$work/demo.tar" "${pub[@]}" -H "x-content-sha256: $upper"
expect_error 400 digest_mismatch "X-Content-SHA256 does not match uploaded bytes"
http PUT /api/v1/packages/demo2/1.0.0 --data-binary @"$work/demo.tar" "${pub[@]}" \
    -H "x-package-signature: $(printf 'a%.0s' $(seq 128))"
expect_error 400 invalid_signature "X-Package-Signature and X-Package-Public-Key must be provided together"
http PUT /api/v1/packages/demo2/1.0.0 --data-binary @"$work/demo.tar" -H "Authorization: Bearer $BOB"
expect_error 403 forbidden "publish scope required"
http GET '/api/v1/audit?outcome=denied' -b "qel_session=$ADMIN_COOKIE"
echo "$BODY" | jq -e '[.audits[].action] | index("package.publish")' >/dev/null || fail "no denied publish: $BODY"
printf 'not a tar at all' >"$work/junk"
python3 - "$work/evil.tar" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.USTAR_FORMAT) as archive:
    info = tarfile.TarInfo("../x")
    info.size = 4
    archive.addfile(info, io.BytesIO(b"evil"))
PY
for archive in junk evil.tar; do
    http PUT /api/v1/packages/demo2/1.0.0 --data-binary @"$work/$archive" "${pub[@]}"
    expect_eq "$STATUS" 422 "$archive"
    expect_eq "$(echo "$BODY" | jq -r .error.code)" invalid_archive
done
http GET /api/v1/packages/demo2
expect_error 404 not_found "package not found"
staging_is_empty "$dir"

# 3. Release detail and its entity tag.
headers="$work/headers"
BODY="$(curl -s -D "$headers" "$BASE/api/v1/packages/demo/1.0.0")"
echo "$BODY" | jq -e --arg s "$S" --argjson n "$N" \
    '.name == "demo" and .version == "1.0.0" and .sha256 == $s and .size_bytes == $n and .yanked == false and
     .publisher == "alice" and (.published_epoch | type) == "number" and .binaries == [] and
     (has("signature") | not) and (has("public_key") | not)' >/dev/null || fail "release detail: $BODY"
expect_eq "$(echo "$BODY" | jq -r 'keys_unsorted | join(",")')" \
    name,version,sha256,size_bytes,yanked,publisher,published_epoch,binaries
tag="$(header ETag "$headers")"
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $tag" "$BASE/api/v1/packages/demo/1.0.0")" 304

# 4. Download, range, entity tag, yank.
curl -s -D "$headers" -o "$work/got.tar" "$BASE/api/v1/packages/demo/1.0.0/download"
cmp -s "$work/got.tar" "$work/demo.tar" || fail "downloaded bytes differ"
expect_eq "$(header Content-Type "$headers")" application/x-tar
expect_eq "$(header Content-Disposition "$headers")" 'attachment; filename="demo-1.0.0.tar"'
expect_eq "$(header X-Content-SHA256 "$headers")" "$S"
expect_eq "$(header ETag "$headers")" "\"$S\""
expect_eq "$(header Accept-Ranges "$headers")" bytes
status="$(curl -s -D "$headers" -o "$work/part" -w '%{http_code}' -H 'Range: bytes=0-9' \
    "$BASE/api/v1/packages/demo/1.0.0/download")"
expect_eq "$status" 206
expect_eq "$(head -n 1 "$headers" | tr -d '\r')" "HTTP/1.1 206 Partial Content"
expect_eq "$(header Content-Range "$headers")" "bytes 0-9/$N"
expect_eq "$(stat -c %s "$work/part")" 10
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $S" "$BASE/api/v1/packages/demo/1.0.0/download")" 304
http POST /api/v1/packages/demo/1.0.0/yank "${pub[@]}"
expect_eq "$STATUS" 200
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' "$BASE/api/v1/packages/demo/1.0.0/download")" 200

# 5. A binary variant.
head -c 3000 /dev/urandom >"$work/artifact.bin"
B="$(sha256sum "$work/artifact.bin" | cut -d' ' -f1)"
variant=/api/v1/packages/demo/1.0.0/binaries/linux-x86_64
http PUT "$variant" --data-binary @"$work/artifact.bin" "${pub[@]}"
expect_eq "$STATUS" 201
expect_eq "$BODY" "{\"variant_id\":\"linux-x86_64\",\"sha256\":\"$B\"}"
http GET "$variant"
echo "$BODY" | jq -e '.signature == "" and .public_key == "" and
    .download_url == "/api/v1/packages/demo/1.0.0/binaries/linux-x86_64/download"' >/dev/null || fail "variant: $BODY"
curl -s -D "$headers" -o "$work/got.bin" "$BASE$variant/download"
cmp -s "$work/got.bin" "$work/artifact.bin" || fail "downloaded artifact differs"
expect_eq "$(header Content-Type "$headers")" application/octet-stream
expect_eq "$(header Content-Disposition "$headers")" 'attachment; filename="demo-1.0.0-linux-x86_64.bin"'
http PUT "/api/v1/packages/demo/1.0.0/binaries/$(printf 'x%.0s' $(seq 129))" --data-binary @"$work/artifact.bin" "${pub[@]}"
expect_error 400 invalid_variant_id "variant id must be 1-128 chars of [A-Za-z0-9._-]"
http POST "$variant/yank" "${pub[@]}"
expect_eq "$BODY" '{"variant_id":"linux-x86_64","yanked":true}'
staging_is_empty "$dir"

# 6. Damaged blobs are reported; a matching tag still answers 304; a new publication repairs.
chmod u+w "$dir/cas/blobs/${S:0:2}/$S" "$dir/cas/blobs/${B:0:2}/$B"
echo tampered >"$dir/cas/blobs/${S:0:2}/$S"
echo tampered >"$dir/cas/blobs/${B:0:2}/$B"
http GET /api/v1/packages/demo/1.0.0/download
expect_error 500 integrity_error "stored CAS blob missing or corrupted"
http GET "$variant/download"
expect_error 500 integrity_error "stored binary blob missing or corrupted"
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $S" "$BASE/api/v1/packages/demo/1.0.0/download")" 304
http PUT /api/v1/packages/demo/1.0.1 --data-binary @"$work/demo.tar" "${pub[@]}"
expect_eq "$STATUS" 201
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' "$BASE/api/v1/packages/demo/1.0.0/download")" 200

# 7. The quota, with a hand-seeded release that leaves room for exactly one new archive of M bytes:
# stored are demo.tar and the artifact (each digest once) and the seeded release.
mkdir -p "$work/q" && echo quota >"$work/q/f" && tar -C "$work" -cf "$work/quota.tar" q
M="$(stat -c %s "$work/quota.tar")"
stop_registry
seeded=$((2147483648 - N - 3000 - M))
jq --argjson size "$seeded" --arg digest "$(printf 'e%.0s' $(seq 64))" '.packages += [{"name":"big",
    "description":"","is_private":false,"owners":["alice"],"releases":[{"version":"1.0.0","sha256":$digest,
    "size_bytes":$size,"yanked":false,"publisher":"alice","published_epoch":1,"binaries":[]}]}]' \
    "$dir/metadata.v1.json" >"$work/seeded.json"
cp "$work/seeded.json" "$dir/metadata.v1.json"
start_registry "$dir"
http PUT /api/v1/packages/quota/1.0.0 --data-binary @"$work/quota.tar" "${pub[@]}"
expect_eq "$STATUS" 201 "an upload up to the quota"
http PUT /api/v1/packages/quota/1.0.1 --data-binary @"$work/quota.tar" "${pub[@]}"
expect_error 413 quota_exceeded "registry storage quota exceeded"
http PUT /api/v1/packages/quota/1.0.0/binaries/x --data-binary "z" "${pub[@]}"
expect_error 413 quota_exceeded "registry storage quota exceeded"

# 8. A failed save leaves no release behind; once saves work the same upload is new.
stop_registry
jq 'del(.packages[] | select(.name == "big"))' "$dir/metadata.v1.json" >"$work/unseeded.json"
cp "$work/unseeded.json" "$dir/metadata.v1.json"
start_registry "$dir"
mkdir -p "$work/d3" && echo three >"$work/d3/f" && tar -C "$work" -cf "$work/demo3.tar" d3
rm -f "$dir/registry.lock"
mkdir "$dir/registry.lock"
http PUT /api/v1/packages/demo3/1.0.0 --data-binary @"$work/demo3.tar" "${pub[@]}"
expect_eq "$STATUS" 500
expect_eq "$(echo "$BODY" | jq -r .error.code)" metadata_commit_failed
http GET /api/v1/packages/demo3
expect_error 404 not_found "package not found"
rmdir "$dir/registry.lock"
http PUT /api/v1/packages/demo3/1.0.0 --data-binary @"$work/demo3.tar" "${pub[@]}"
expect_eq "$STATUS" 201
staging_is_empty "$dir"
stop_registry
