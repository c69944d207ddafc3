#!/usr/bin/env bash
# Builds this consumer project both ways a project outside the tree takes the Zarn libraries: from
# an install prefix (cmake --install of the tree, then find_package(Zarn)) and as a subproject
# (add_subdirectory of the tree). Each fetch-release then runs against a real qel-registry: a signed
# release is listed, verified against its key, downloaded and unpacked by the package's extraction
# worker program; under another key nothing is written.
# The libraries are built as a consumer builds them: Release, without sanitizers.
set -euo pipefail
usage="usage: check.sh path/to/qel-registry BUILD_DIR"
BIN="${1:?$usage}"
build="${2:?$usage}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tree="$(cd "$here/../.." && pwd)"
jobs="$(nproc)"
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release)
export BIN
source "$tree/tests/e2e/lib.sh"
source "$tree/tests/e2e/publish_lib.sh"

# quietly COMMAND...: runs a configure, build or install step, showing its output only when it fails.
quietly() {
    local log status=0
    log="$(mktemp)"
    "$@" >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || cat "$log" >&2
    rm -f "$log"
    return "$status"
}

# From an install prefix: only the three libraries and the extraction worker are built and installed.
quietly cmake -S "$tree" -B "$build/zarn" "${configure[@]}" -DZARN_TESTS=OFF -DZARN_BENCH=OFF
quietly cmake --build "$build/zarn" -j "$jobs" --target zarn_support zarn_build zarn_registry zarn-extraction-worker
rm -rf "$build/prefix"
quietly cmake --install "$build/zarn" --prefix "$build/prefix"
installed_worker="$build/prefix/libexec/zarn-extraction-worker"
[ -x "$installed_worker" ] || fail "no extraction worker at $installed_worker"
# Installed text files name nothing of the source or build tree (the private include roots are links
# there); the libraries themselves keep source file names for their log lines.
if grep -rlIF -e "$tree" -e "$build/zarn" "$build/prefix" >/dev/null; then
    fail "the install prefix refers to the tree: $(grep -rlIF -e "$tree" -e "$build/zarn" "$build/prefix")"
fi
# The installed package answers a request for 0.1, and refuses one for another major or a later minor.
probe="$(mktemp -d)"
for asked in 1.0 0.2; do
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(probe LANGUAGES NONE)\nfind_package(Zarn %s CONFIG QUIET)\nmessage(STATUS "Zarn_FOUND=${Zarn_FOUND}")\n' \
        "$asked" >"$probe/CMakeLists.txt"
    found="$(cmake -S "$probe" -B "$probe/build" -G Ninja -DCMAKE_PREFIX_PATH="$build/prefix" | sed -n 's/^-- Zarn_FOUND=//p')"
    expect_eq "$found" 0 "find_package(Zarn $asked) of the 0.1 install"
    rm -rf "$probe/build"
done
rm -rf "$probe"
quietly cmake -S "$here" -B "$build/installed" "${configure[@]}" -DCMAKE_PREFIX_PATH="$build/prefix"
quietly cmake --build "$build/installed" -j "$jobs"
# The installed program starts the installed worker, not the one in the build tree.
grep -qaF "$installed_worker" "$build/installed/fetch-release" || fail "fetch-release does not name $installed_worker"

# As a subproject.
quietly cmake -S "$here" -B "$build/subproject" "${configure[@]}" -DZARN_SOURCE_TREE="$tree"
quietly cmake --build "$build/subproject" -j "$jobs"

# A registry with one release signed by a fresh Ed25519 key.
data="$(new_dir)"
work="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD=admin-secret start_registry "$data"
session_of admin admin-secret
token="$(curl -fsS -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -X POST "$BASE/api/v1/tokens" \
    -d '{"label":"consumer","scopes":["read","publish"]}' | jq -r .token)"
mkdir "$work/mylib" && echo 'int answer();' >"$work/mylib/answer.h"
tar -C "$work" -cf "$work/mylib.tar" mylib
digest="$(sha256sum "$work/mylib.tar" | cut -c1-64)"
openssl genpkey -algorithm ed25519 -out "$work/key.pem"
printf 'qel-package-v1\nmylib@1.0.0\nsha256:%s\n' "$digest" >"$work/message"
openssl pkeyutl -sign -rawin -inkey "$work/key.pem" -in "$work/message" -out "$work/signature"
hex() { od -An -v -tx1 | tr -d ' \n'; }
public_key="$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | hex)"
curl -fsS -o /dev/null -H "Authorization: Bearer $token" -H "x-content-sha256: $digest" \
    -H "x-package-signature: $(hex <"$work/signature")" -H "x-package-public-key: $public_key" \
    -X PUT --data-binary "@$work/mylib.tar" "$BASE/api/v1/packages/mylib/1.0.0"
other_key="$(openssl genpkey -algorithm ed25519 | openssl pkey -pubout -outform DER | tail -c 32 | hex)"

for way in installed subproject; do
    program="$build/$way/fetch-release"
    "$program" --help | grep -q '^usage: fetch-release' || fail "$way: no usage"
    out="$work/$way.tar"
    "$program" --unpack "$work/$way-tree" "$BASE" mylib 1.0.0 "$out" "$public_key" >"$work/$way.log" 2>&1 ||
        fail "$way: fetch-release failed: $(cat "$work/$way.log")"
    grep -qx "mylib 1.0.0 sha256:$digest signed" "$work/$way.log" || fail "$way: release not listed"
    grep -qx 'signature: verified' "$work/$way.log" || fail "$way: signature not verified"
    cmp -s "$out" "$work/mylib.tar" || fail "$way: downloaded archive differs"
    grep -q "^unpacked 2 entries .* in an isolated worker$" "$work/$way.log" || fail "$way: not unpacked: $(cat "$work/$way.log")"
    cmp -s "$work/$way-tree/mylib/answer.h" "$work/mylib/answer.h" || fail "$way: unpacked tree differs"
    status=0
    "$program" "$BASE" mylib 1.0.0 "$work/$way-untrusted.tar" "$other_key" >/dev/null 2>&1 || status=$?
    expect_eq "$status" 1 "$way: exit status under an untrusted key"
    [ ! -e "$work/$way-untrusted.tar" ] || fail "$way: wrote a release signed by an untrusted key"
    echo "consumer ($way): listed, verified, downloaded and unpacked mylib 1.0.0 in the extraction worker"
done

# The README's backup program, its CMake lines and its commands, as shown there, in a copy of the
# layout they name (the repository root holding registry-data and registry-backup-tool), run on the
# stopped registry's data directory; the installed package is the one built above, in place of
# /opt/zarn. It copies the document and the release's blob, and restores them into a new, empty data
# directory made as the README says, which a registry then serves without a warning; a misspelt data
# directory is refused, not made, and a backup directory that is not there is named, the new data
# directory left empty.
stop_registry
backup="$(cd "$build" && pwd)/readme-backup"
rm -rf "$backup" && mkdir -p "$backup/registry-backup-tool"
# readme_block LANGUAGE WORD: the README's first code block in LANGUAGE that holds WORD.
readme_block() {
    awk -v language="$1" -v word="$2" '$0 == "```" language { inside = 1; text = ""; next }
         inside && /^```$/ { inside = 0; if (index(text, word)) { printf "%s", text; exit } }
         inside { text = text $0 "\n" }' "$tree/README.md"
}
readme_block cpp backup_to >"$backup/registry-backup-tool/registry_backup.cpp"
grep -q '^int main' "$backup/registry-backup-tool/registry_backup.cpp" || fail "no whole backup program in the README"
readme_block cmake registry_backup.cpp >"$backup/registry-backup-tool/CMakeLists.txt"
grep -q 'Zarn::registry' "$backup/registry-backup-tool/CMakeLists.txt" || fail "no CMake lines for the backup program in the README"
echo 'target_compile_options(registry-backup PRIVATE -Wall -Wextra -Werror)' >>"$backup/registry-backup-tool/CMakeLists.txt"
commands="$(readme_block sh 'registry-backup backup')"
grep -qx 'cmake --install build-release --prefix /opt/zarn' <<<"$commands" ||
    fail "the README's backup commands install no libraries into /opt/zarn first: $commands"
# The libraries are installed above already: the lines that build and install them are left out.
commands="$(grep -v 'build-release' <<<"$commands")"
commands="${commands//\/opt\/zarn/$build/prefix}"
cp -a "$data" "$backup/registry-data"
(cd "$backup" && quietly bash -euo pipefail -c "$commands") || fail "the README's backup commands failed: $commands"
grep -q '"mylib"' "$backup/registry-backup/metadata.v1.json" || fail "the backup holds no document naming mylib"
find "$backup/registry-backup" -type f -name "$digest" -exec cmp -s {} "$work/mylib.tar" \; -print | grep -q . ||
    fail "the backup holds no copy of the release's blob"
tool="$backup/registry-backup-tool/build/registry-backup"
status=0
"$tool" backup "$backup/misspelt" "$backup/other" 2>/dev/null || status=$?
expect_eq "$status" 1 "exit status of a backup of a data directory that does not exist"
[ ! -e "$backup/misspelt" ] || fail "the backup program made the data directory it was to back up"
make_empty='mkdir -m 700 registry-data'
grep -qF "\`$make_empty\`" "$tree/README.md" || fail "the README makes the empty data directory otherwise than with $make_empty"
mkdir "$backup/new-machine"
status=0
message="$(cd "$backup/new-machine" && $make_empty && "$tool" restore registry-data ../registry-backupp 2>&1)" || status=$?
expect_eq "$status" 1 "exit status of a restore from a backup directory that is not there"
expect_eq "$message" "registry-backup: backup metadata missing: no directory '../registry-backupp'"
expect_eq "$(ls -A "$backup/new-machine/registry-data")" "" "what the refused restore left in the new data directory"
(cd "$backup/new-machine" && "$tool" restore registry-data ../registry-backup) || fail "the README's program did not restore"
grep -q '"mylib"' "$backup/new-machine/registry-data/metadata.v1.json" || fail "the restored data directory names no mylib"
start_registry "$backup/new-machine/registry-data"
stop_registry
if grep -q 'warning' "$backup/new-machine/registry-data.err"; then
    fail "the restored data directory warns: $(cat "$backup/new-machine/registry-data.err")"
fi
echo "consumer (README backup): built and run as shown, backed up the registry's document and blob, and restored them"

# The README's walk-through under "The API", then its lines that run fetch-release on that release,
# in the walk-through's directory and with its fresh registry (the subproject build above stands for
# build-example). Run again, fetch-release keeps what the first run left; anything else in its place
# refuses the run before a byte is written; a yanked release is refused unless asked for.
walk="$(new_dir)"
password="walk-through-$RANDOM-secret"
QEL_REGISTRY_ADMIN_PASSWORD="$password" start_registry "$walk/data"
mkdir "$walk/work"
# readme_walkthrough: the first sh block after the walk-through's opening sentence.
walkthrough="$(awk '/^A first session with/ { found = 1 } found && /^```sh$/ { inside = 1; next }
                    inside && /^```$/ { exit } inside { print }' "$tree/README.md")"
walkthrough="${walkthrough//127.0.0.1:8080/127.0.0.1:$PORT}"
walkthrough="${walkthrough//the password that .\/run.sh printed/$password}"
(cd "$walk/work" && quietly bash -euo pipefail -c "$walkthrough") || fail "the README's walk-through failed"
fetching="$(readme_block sh 'build-example/fetch-release')"
grep -qx 'zarn=/path/to/qel-registry' <<<"$fetching" || fail "no source tree line to fill in: $fetching"
fetching="${fetching//zarn=\/path\/to\/qel-registry/zarn=$tree}"
fetching="${fetching//build-example/$(cd "$build" && pwd)/subproject}"
fetching="${fetching//127.0.0.1:8080/127.0.0.1:$PORT}"
fetching="${fetching//the password that .\/run.sh printed/$password}"
# fetch STATUS [only]: runs the README's lines, or with "only" those that set variables and fetch
# (without building, and without taking the yank back); expects STATUS.
fetch() {
    local script="$fetching" status=0
    [ "${2:-}" = only ] && script="$(grep -v -e '^cmake ' -e '^csrf=' -e '^ *curl ' <<<"$fetching")"
    (cd "$walk/work" && bash -euo pipefail -c "$script") >"$walk/fetch.log" 2>&1 || status=$?
    expect_eq "$status" "$1" "fetch-release as the README runs it: $(cat "$walk/fetch.log")"
}
fetch 0
walk_digest="$(sha256sum "$walk/work/pkg.tar" | cut -c1-64)"
for line in "mylib 1.0.0 sha256:$walk_digest signed" 'signature: verified' \
    'downloaded mylib-1.0.0.tar with its digest checked' \
    'unpacked 2 entries (14 bytes) into mylib-1.0.0 in an isolated worker'; do
    grep -qxF "$line" "$walk/fetch.log" || fail "no '$line' in: $(cat "$walk/fetch.log")"
done
cmp -s "$walk/work/pkg.tar" "$walk/work/mylib-1.0.0.tar" || fail "fetch-release downloaded another archive"
cmp -s "$walk/work/mylib/answer.h" "$walk/work/mylib-1.0.0/mylib/answer.h" || fail "fetch-release unpacked another tree"
# snapshot: what the run left, with inodes and change times, to tell a rewrite from nothing written.
snapshot() { (cd "$walk/work" && { find mylib-1.0.0.tar mylib-1.0.0 -printf '%p %i %Y %s %C@\n' 2>/dev/null || true; } | sort); }
before="$(snapshot)"
fetch 0
grep -qxF 'mylib-1.0.0.tar already holds the release, its digest checked' "$walk/fetch.log" ||
    fail "the second run did not keep the archive: $(cat "$walk/fetch.log")"
grep -qxF "mylib-1.0.0 already holds the release's 2 entries" "$walk/fetch.log" ||
    fail "the second run did not keep the tree: $(cat "$walk/fetch.log")"
expect_eq "$(snapshot)" "$before" "what the second run left"
# Something else in place of the archive or the tree: refused, nothing written, nothing left beside.
printf 'other' >"$walk/other.tar"
for case in archive tree tree-without-archive; do
    rm -rf "$walk/work/mylib-1.0.0.tar" "$walk/work/mylib-1.0.0"
    case "$case" in
        archive) cp "$walk/other.tar" "$walk/work/mylib-1.0.0.tar" ;;
        tree*) mkdir -p "$walk/work/mylib-1.0.0/mylib" && echo 'int answer(int);' >"$walk/work/mylib-1.0.0/mylib/answer.h" ;;
    esac
    [ "$case" = tree ] && cp "$walk/work/pkg.tar" "$walk/work/mylib-1.0.0.tar"
    before="$(snapshot)"
    fetch 1 only
    case "$case" in
        archive) grep -q "mylib-1.0.0.tar' exists and is not this release (sha256:" "$walk/fetch.log" ;;
        tree*) grep -q "mylib-1.0.0' exists and differs from the release's tree; nothing written" "$walk/fetch.log" ;;
    esac || fail "$case: no refusal naming it: $(cat "$walk/fetch.log")"
    expect_eq "$(snapshot)" "$before" "$case: what a refused run left"
    leftovers="$(cd "$walk/work" && find . -maxdepth 1 -name '.*' ! -name . | sort)"
    expect_eq "$leftovers" "" "$case: what a refused run left beside its results"
done
# A yanked release is refused, and fetched when asked for.
rm -rf "$walk/work/mylib-1.0.0.tar" "$walk/work/mylib-1.0.0"
session_of admin "$password"
curl -fsS -o /dev/null -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -X POST \
    "$BASE/api/v1/packages/mylib/1.0.0/yank" -d '{"yanked":true}'
fetch 1 only
grep -qxF 'fetch-release: mylib 1.0.0 is yanked; --allow-yanked fetches it all the same' "$walk/fetch.log" ||
    fail "no refusal of a yanked release: $(cat "$walk/fetch.log")"
[ ! -e "$walk/work/mylib-1.0.0.tar" ] || fail "a refused yanked release was written"
fetching="${fetching//fetch-release --unpack/fetch-release --allow-yanked --unpack}"
fetch 0 only
cmp -s "$walk/work/pkg.tar" "$walk/work/mylib-1.0.0.tar" || fail "--allow-yanked did not fetch the release"
stop_registry
echo "consumer (README fetch-release): ran as shown after the walk-through, kept an identical result, refused other ones"
