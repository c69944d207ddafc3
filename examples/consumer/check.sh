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

# The README's backup program and its CMake lines, as shown there, built against the installed package
# and run on the stopped registry's data directory: it copies the document and the release's blob, and
# restores them into a new, empty data directory; a misspelt data directory is refused, not made.
stop_registry
backup="$build/readme-backup"
rm -rf "$backup" && mkdir -p "$backup/run"
# readme_block LANGUAGE WORD: the README's first code block in LANGUAGE that holds WORD.
readme_block() {
    awk -v language="$1" -v word="$2" '$0 == "```" language { inside = 1; text = ""; next }
         inside && /^```$/ { inside = 0; if (index(text, word)) { printf "%s", text; exit } }
         inside { text = text $0 "\n" }' "$tree/README.md"
}
readme_block cpp backup_to >"$backup/registry_backup.cpp"
grep -q '^int main' "$backup/registry_backup.cpp" || fail "no whole backup program in the README"
readme_block cmake registry_backup.cpp >"$backup/CMakeLists.txt"
grep -q 'Zarn::registry' "$backup/CMakeLists.txt" || fail "no CMake lines for the backup program in the README"
echo 'target_compile_options(registry-backup PRIVATE -Wall -Wextra -Werror)' >>"$backup/CMakeLists.txt"
quietly cmake -S "$backup" -B "$backup/build" "${configure[@]}" -DCMAKE_PREFIX_PATH="$build/prefix"
quietly cmake --build "$backup/build" -j "$jobs"
tool="$backup/build/registry-backup"
"$tool" backup "$data" "$backup/run/registry-backup" || fail "the README's backup program failed"
grep -q '"mylib"' "$backup/run/registry-backup/metadata.v1.json" || fail "the backup holds no document naming mylib"
find "$backup/run/registry-backup" -type f -name "$digest" -exec cmp -s {} "$work/mylib.tar" \; -print | grep -q . ||
    fail "the backup holds no copy of the release's blob"
status=0
"$tool" backup "$backup/run/misspelt" "$backup/run/other" 2>/dev/null || status=$?
expect_eq "$status" 1 "exit status of a backup of a data directory that does not exist"
[ ! -e "$backup/run/misspelt" ] || fail "the backup program made the data directory it was to back up"
mkdir "$backup/run/restored"
"$tool" restore "$backup/run/restored" "$backup/run/registry-backup" || fail "the README's program did not restore"
grep -q '"mylib"' "$backup/run/restored/metadata.v1.json" || fail "the restored data directory names no mylib"
echo "consumer (README backup): built as shown, backed up the registry's document and blob, and restored them"
