# Faults around publishing: qel-registry killed with SIGKILL at random points of a publish loop
# keeps every release it lists downloadable with its digest; a corpus of hostile archives is refused
# with 422 within bounded time and memory and leaves no staging directory.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher

# publish_loop FIRST: publishes versions FIRST, FIRST+1, ... (each a fresh archive, every other
# one with a binary variant) until it is killed or the registry goes away.
publish_loop() {
    local n="$1" tree="$work/loop$1" status
    while [ "$n" -lt $(($1 + 1000)) ]; do
        mkdir -p "$tree/p"
        head -c $((RANDOM * 8)) /dev/urandom >"$tree/p/data"
        tar -C "$tree" -cf "$tree/p.tar" p
        status="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X PUT --data-binary @"$tree/p.tar" \
            -H "Authorization: Bearer $PUB" "$BASE/api/v1/packages/faults/1.0.$n")" || return 0
        [ "$status" = 201 ] && touch "$work/acknowledged$1"
        if [ $((n % 2)) -eq 0 ]; then
            curl -s -o /dev/null --max-time 10 -X PUT --data-binary @"$tree/p/data" \
                -H "Authorization: Bearer $PUB" "$BASE/api/v1/packages/faults/1.0.$n/binaries/v" || return 0
        fi
        n=$((n + 1))
    done
}

# check_listed: every release and variant that the registry lists downloads with its recorded digest.
check_listed() {
    http GET /api/v1/packages/faults
    [ "$STATUS" = 404 ] && return 0
    expect_eq "$STATUS" 200 "package detail"
    local line version sha variant vsha
    while read -r line; do
        version="${line%% *}"
        sha="${line##* }"
        curl -s -o "$work/got" "$BASE/api/v1/packages/faults/$version/download"
        expect_eq "$(sha256sum "$work/got" | cut -d' ' -f1)" "$sha" "download of $version"
    done < <(echo "$BODY" | jq -r '.releases[] | "\(.version) \(.sha256)"')
    while read -r line; do
        [ -n "$line" ] || continue
        version="${line%% *}"
        vsha="${line##* }"
        curl -s -o "$work/got" "$BASE/api/v1/packages/faults/$version/binaries/v/download"
        expect_eq "$(sha256sum "$work/got" | cut -d' ' -f1)" "$vsha" "variant of $version"
    done < <(echo "$BODY" | jq -r '.releases[] | select(.binaries | length > 0) | "\(.version) \(.binaries[0].sha256)"')
}

published=0
for round in 1 2 3 4 5 6; do
    publish_loop $((round * 1000)) &
    loop=$!
    # Kill only once this round has had a publish acknowledged (bounded: 30 s), so that a slow
    # machine still kills in the middle of a loop that makes progress, never before its first answer.
    for _ in $(seq 300); do
        [ -e "$work/acknowledged$((round * 1000))" ] && break
        sleep 0.1
    done
    sleep "0.$((RANDOM % 9 + 1))"
    kill -KILL "$PID"
    wait "$PID" 2>/dev/null || true
    wait "$loop" 2>/dev/null || true
    start_registry "$dir"
    check_listed
    published="$(echo "$BODY" | jq '.releases | length')"
done
[ "$published" -gt 0 ] || fail "no release survived six rounds"

# Hostile archives, each refused with 422; the registry's memory stays bounded.
python3 - "$work" <<'PY'
import io, sys, tarfile
work = sys.argv[1]

def archive(name, entries, fmt=tarfile.PAX_FORMAT):
    with tarfile.open(f"{work}/{name}", "w", format=fmt) as out:
        for info, data in entries:
            out.addfile(info, io.BytesIO(data) if data is not None else None)

def file(path, data=b"x"):
    info = tarfile.TarInfo(path)
    info.size = len(data)
    return info, data

def link(path, target, kind):
    info = tarfile.TarInfo(path)
    info.type = kind
    info.linkname = target
    return info, None

archive("traversal.tar", [file("../escape")], tarfile.USTAR_FORMAT)
archive("absolute.tar", [file("/tmp/escape")], tarfile.USTAR_FORMAT)
archive("symlink.tar", [link("p/out", "/etc", tarfile.SYMTYPE), file("p/out/passwd")])
archive("hardlink.tar", [link("p/h", "/etc/passwd", tarfile.LNKTYPE)])
archive("long-name.tar", [file("p/" + "\u00e9" * 100 + "x" * 100)])
archive("duplicate.tar", [file("p/a"), file("p/a")])
many = io.BytesIO()
archive("many.tar", [file(f"p/{i}") for i in range(10001)], tarfile.USTAR_FORMAT)
# A PAX path that is not UTF-8.
with open(f"{work}/non-utf8.tar", "wb") as out:
    record = b"path=p/\xff\xfe\n"
    record = str(len(record) + 4).encode() + b" " + record
    header = tarfile.TarInfo("././@PaxHeader")
    header.type = tarfile.XHDTYPE
    header.size = len(record)
    out.write(header.tobuf(tarfile.USTAR_FORMAT))
    out.write(record + b"\0" * (-len(record) % 512))
    body = tarfile.TarInfo("placeholder")
    body.size = 1
    out.write(body.tobuf(tarfile.USTAR_FORMAT))
    out.write(b"x" + b"\0" * 511)
    out.write(b"\0" * 1024)
PY
# About 30 GiB of zeros in 31 gzip members of 1 GiB each: just under the 32 MiB body limit.
head -c 1073741824 /dev/zero | gzip -9 >"$work/member.gz"
for _ in $(seq 31); do cat "$work/member.gz"; done >"$work/zeros.tar.gz"
[ "$(stat -c %s "$work/zeros.tar.gz")" -le 33554432 ] || fail "zero bomb over the body limit"
printf 'no archive at all' >"$work/junk"

for archive in traversal.tar absolute.tar symlink.tar hardlink.tar long-name.tar duplicate.tar many.tar \
    non-utf8.tar zeros.tar.gz junk; do
    http PUT /api/v1/packages/hostile/1.0.0 --max-time 120 --data-binary @"$work/$archive" \
        -H "Authorization: Bearer $PUB"
    expect_eq "$STATUS" 422 "$archive: $BODY"
    expect_eq "$(echo "$BODY" | jq -r .error.code)" invalid_archive "$archive"
    staging_is_empty "$dir"
done
peak_kib="$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$PID/status")"
[ "$peak_kib" -lt 524288 ] || fail "peak resident memory $peak_kib KiB"
http GET /api/v1/packages/hostile
expect_eq "$STATUS" 404
# The rejections were audited and saved with valid text: the document still loads after a restart.
stop_registry
start_registry "$dir"
http GET '/api/v1/health'
expect_eq "$STATUS" 200
check_listed
stop_registry
