# Callers whose token cannot publish (a read-only token of a publisher, and a token with the publish
# scope of a publisher since lowered to reader), on every route that takes a body and needs the publish right: each declares a large
# body and asks leave to send it; each is answered 403 "publish scope required" without being
# invited ("100 Continue"), so its client sends nothing of it; the refusals the registry records are
# in the audit log as before, and nothing changed. The first run comes before anything is published.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
add_user rita publisher
READ_ONLY="$(token_of alice '["read"]')"
READER_ROLE="$(token_of rita '["read","publish"]')"
add_user rita reader
head -c 33554432 /dev/zero >"$work/upload"
head -c 1048576 /dev/zero >"$work/json"
cas_key="$(printf 'x' | sha256sum | cut -c1-64)"

# refused_unread METHOD PATH TOKEN FILE: curl waits a minute for leave to send the body, which it never
# gets: the answer comes instead, and not one byte of the body is sent.
refused_unread() {
    local outcome
    outcome="$(curl -s -D "$work/headers" -o "$work/answer" -w '%{http_code} %{size_upload}' -X "$1" \
        -H "Authorization: Bearer $3" -H 'Expect: 100-continue' --expect100-timeout 60 --max-time 120 \
        --data-binary "@$4" "$BASE$2")"
    expect_eq "$outcome" "403 0" "$1 $2: $(cat "$work/answer")"
    expect_eq "$(jq -r .error.message "$work/answer")" "publish scope required" "$1 $2"
    ! grep -q '^HTTP/1.1 100' "$work/headers" || fail "$1 $2 was invited to send its body"
}

# 1. Nothing is published yet.
for token in "$READ_ONLY" "$READER_ROLE"; do
    refused_unread PUT /api/v1/packages/demo/1.0.0 "$token" "$work/upload"
    refused_unread PUT "/api/v1/cas/blobs/$cas_key" "$token" "$work/upload"
done

# 2. Every such route, with a release and a variant to act on.
publish_demo 1000
http PUT /api/v1/packages/demo/1.0.0/binaries/x86 -H "Authorization: Bearer $PUB" --data-binary 'artifact'
expect_eq "$STATUS" 201 "variant: $BODY"
http GET /api/v1/packages/demo
package="$BODY"
for token in "$READ_ONLY" "$READER_ROLE"; do
    refused_unread PUT /api/v1/packages/demo/1.0.1 "$token" "$work/upload"
    refused_unread PUT /api/v1/packages/demo/1.0.0/binaries/arm "$token" "$work/upload"
    refused_unread PUT "/api/v1/cas/blobs/$cas_key" "$token" "$work/upload"
    refused_unread PUT "/api/v1/cas/actions/$cas_key" "$token" "$work/upload"
    refused_unread POST /api/v1/packages/demo/1.0.0/yank "$token" "$work/json"
    refused_unread POST /api/v1/packages/demo/1.0.0/binaries/x86/yank "$token" "$work/json"
    refused_unread PATCH /api/v1/packages/demo "$token" "$work/json"
done

# 3. The refusals recorded before are recorded still: each release publish and each CAS store.
session_of admin admin-secret
http GET '/api/v1/audit?outcome=denied&limit=500' -b "qel_session=$COOKIE"
expect_eq "$(echo "$BODY" | jq -c '[.audits[] | select(.action == "package.publish")] | [length,
    ([.[].detail] | unique), ([.[].actor] | unique)]')" '[4,["unauthorized publisher"],["alice","rita"]]'
expect_eq "$(echo "$BODY" | jq -c '[.audits[] | select(.action == "cas.put")] | [length, ([.[].detail] | unique),
    ([.[].target] | unique)]')" "[6,[\"missing publish scope\"],[\"$cas_key\"]]"
http GET /api/v1/packages/demo
expect_eq "$BODY" "$package" "the package after the refusals"
http GET /api/v1/packages/demo/1.0.0/binaries/x86
expect_eq "$(echo "$BODY" | jq -c .yanked)" false "the variant is not yanked"
http GET "/api/v1/cas/blobs/$cas_key" -H "Authorization: Bearer $PUB"
expect_eq "$STATUS" 404 "no CAS blob"
staging_is_empty "$dir"
stop_registry
