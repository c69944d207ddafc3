# Failures to open the registry or start the server: exit 1 with the message, nothing overwritten.
source "$(dirname "$0")/lib.sh"

# Leaves the program's standard error in $err.
expect_open_failure() {
    local dir="$1" expected="$2"
    shift 2
    local status=0
    # With a password, a directory created before the failure adds no line of its own.
    err="$(QEL_REGISTRY_ADMIN_PASSWORD=x timeout 20 "$BIN" --data-dir "$dir" --port 0 "$@" 2>&1 >/dev/null)" || status=$?
    expect_eq "$status" 1 "$expected"
    case "$err" in "$expected"*) ;; *) fail "expected '$expected', got '$err'" ;; esac
}

# Every entry below a directory with its kind and mode, to compare before and after a refused start.
listing() {
    find "$1" -mindepth 1 -printf '%P %y %m\n' | sort
}

# expect_refused_untouched DIR EXPECTED: the start is refused with EXPECTED and makes nothing in DIR.
expect_refused_untouched() {
    local dir="$1" expected="$2" before
    before="$(listing "$dir")"
    expect_open_failure "$dir" "$expected"
    expect_eq "$(listing "$dir")" "$before" "the data directory after a start refused with: $err"
}

truncated="$(new_dir)"
printf '{"schema_version":1,"users":[' >"$truncated/metadata.v1.json"
cannot_load="qel-registry: failed opening registry: RegistryService::open: cannot load metadata document"
expect_refused_untouched "$truncated" "$cannot_load '$truncated/metadata.v1.json' (it is left as it is); caused by: corrupt registry metadata JSON"
expect_eq "$err" "$cannot_load '$truncated/metadata.v1.json' (it is left as it is); caused by: corrupt registry metadata JSON; caused by: JSON: nesting limit or unexpected end of input at offset 29" \
    "the start-up failure names the document and the parser's offset"
expect_eq "$(cat "$truncated/metadata.v1.json")" '{"schema_version":1,"users":['

array="$(new_dir)"
echo '[]' >"$array/metadata.v1.json"
expect_refused_untouched "$array" "$cannot_load '$array/metadata.v1.json' (it is left as it is); caused by: invalid registry metadata"
expect_eq "$(cat "$array/metadata.v1.json")" '[]'

# A start is refused before it makes anything: a linked or plain-file store beside a missing one, a
# linked tmp or store shard, each with the stores that the start would make still missing.
outside="$(new_dir)"
refused_link="is a symbolic link; no link inside the data directory is followed: make it a real directory"
linked_store="$(new_dir)"
ln -s "$outside" "$linked_store/cas"
expect_refused_untouched "$linked_store" "qel-registry: failed opening registry: RegistryService::open: cannot create data directories; caused by: Registry: '$linked_store/cas' $refused_link"
file_store="$(new_dir)"
echo 'a file' >"$file_store/action-cache"
expect_refused_untouched "$file_store" "qel-registry: failed opening registry: RegistryService::open: cannot create data directories; caused by: Registry: '$file_store/action-cache' is not a directory"
linked_tmp="$(new_dir)"
ln -s "$outside" "$linked_tmp/tmp"
expect_refused_untouched "$linked_tmp" "qel-registry: failed opening registry: RegistryService::open: cannot use data directory '$linked_tmp'; caused by: Registry: '$linked_tmp/tmp' $refused_link"
linked_shard="$(new_dir)"
mkdir -p "$linked_shard/cas/blobs"
ln -s "$outside" "$linked_shard/cas/blobs/ab"
expect_refused_untouched "$linked_shard" "qel-registry: failed opening registry: RegistryService::open: cannot use data directory '$linked_shard'; caused by: Registry: '$linked_shard/cas/blobs/ab' $refused_link"
expect_eq "$(listing "$outside")" "" "what the links point at"

# Each failure to make the data directory names the path and the system's reason.
cannot_create="qel-registry: failed opening registry: RegistryService::open: cannot create data directories; caused by: Registry: cannot create directory"
file="$(new_dir)/plain-file"
touch "$file"
expect_open_failure "$file" "$cannot_create"
expect_eq "$err" "$cannot_create '$file' (errno=20: Not a directory)"
expect_open_failure "$file/data" "$cannot_create"
expect_eq "$err" "$cannot_create '$file/data' (errno=20: Not a directory)"
expect_open_failure /proc/qel-registry-data "$cannot_create"
expect_eq "$err" "$cannot_create '/proc/qel-registry-data' (errno=2: No such file or directory)"

# As an unprivileged user (privileges dropped by setpriv; skipped where that cannot run): a parent it
# may not write, and a registry's directory that only its owner may enter.
if setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN" --help >/dev/null 2>&1; then
    base="$(new_dir)"
    chmod 755 "$base"
    mkdir -m 555 "$base/locked"
    status=0
    err="$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN" --data-dir "$base/locked/data" --port 0 2>&1 >/dev/null)" ||
        status=$?
    expect_eq "$status" 1 "unwritable parent"
    expect_eq "$err" "$cannot_create '$base/locked/data' (errno=13: Permission denied)"
    [ ! -e "$base/locked/data" ] || fail "data directory made in a parent that forbids it"
    mkdir -m 700 "$base/private"
    status=0
    err="$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN" --data-dir "$base/private" --port 0 2>&1 >/dev/null)" ||
        status=$?
    expect_eq "$status" 1 "unreadable directory"
    # An existing directory that may not be entered is no directory to create.
    expect_eq "$err" "qel-registry: failed opening registry: RegistryService::open: cannot use data directory '$base/private'; caused by: Registry: cannot read directory '$base/private' (errno=13: Permission denied)"
    # A privileged port, unprivileged (where port 81 is privileged at all).
    if [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 0)" -gt 81 ]; then
        status=0
        err="$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN" --data-dir "$base/low-port" --port 81 2>&1 >/dev/null)" ||
            status=$?
        expect_eq "$status" 1 "privileged port"
        expect_eq "$err" "qel-registry: failed starting HTTP server: HttpServer: cannot bind 127.0.0.1:81 (errno=13: Permission denied); this port needs privileges: choose another port with --port (0 lets the system pick one)"
        [ ! -e "$base/low-port" ] || fail "a start on a privileged port created its data directory"
    fi
else
    echo "skipped: cannot run $BIN as nobody here"
fi

dangling="$(new_dir)"
ln -s "$dangling/nowhere" "$dangling/metadata.v1.json"
expect_open_failure "$dangling" "qel-registry: failed opening registry: "
[ -L "$dangling/metadata.v1.json" ] || fail "dangling link replaced"

shared="$(new_dir)"
start_registry "$shared"
# A store gone while the first instance runs is not made by a second start that may not run.
rm -rf "$shared/action-cache"
expect_refused_untouched "$shared" "qel-registry: failed opening registry: RegistryService::open: data directory '$shared' is in use by another process, which holds its lock (taken on the directory itself, not on a file in it)"
http GET /api/v1/health
expect_eq "$BODY" '{"status":"ok","schema_version":1}' "first instance keeps serving"

# A start that cannot listen creates nothing: no data directory, so no administrator whose password
# only that start knew.
busy="$(new_dir)/data"
expect_open_failure "$busy" "qel-registry: failed starting HTTP server: " --port "$PORT"
expect_eq "$err" "qel-registry: failed starting HTTP server: HttpServer: cannot bind 127.0.0.1:$PORT (errno=98: Address already in use); another program listens there: choose another port with --port (0 lets the system pick one)"
[ ! -e "$busy" ] || fail "a start that could not listen created its data directory"
stop_registry

# A bad --bind is found before the data directory is touched, too: text that is no address, and an
# address of no interface here (binding sends nothing).
fresh="$(new_dir)/data"
expect_open_failure "$fresh" "qel-registry: failed starting HTTP server: HttpServer: invalid IPv4 bind address 'localhost'" \
    --bind localhost
expect_open_failure "$fresh" "qel-registry: failed starting HTTP server: " --bind 192.0.2.1
expect_eq "$err" "qel-registry: failed starting HTTP server: HttpServer: cannot bind 192.0.2.1:0 (errno=99: Cannot assign requested address); no interface of this machine has that address: choose another with --bind"
[ ! -e "$fresh" ] || fail "a start with a bad --bind created its data directory"

# Without a signal watcher the program refuses to start (signalfd made to fail by a preloaded shim).
shim_dir="$(new_dir)"
cat >"$shim_dir/shim.c" <<'C'
#include <errno.h>
#include <signal.h>
int signalfd(int fd, const sigset_t* mask, int flags) {
    (void)fd; (void)mask; (void)flags;
    errno = EMFILE;
    return -1;
}
C
cc -shared -fPIC -o "$shim_dir/shim.so" "$shim_dir/shim.c" || fail "cannot build the signalfd shim"
nowatch="$(new_dir)"
status=0
err="$(ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="$shim_dir/shim.so" "$BIN" --data-dir "$nowatch" --port 0 2>&1)" ||
    status=$?
expect_eq "$status" 1 "no signal watcher"
case "$err" in "qel-registry: "*) ;; *) fail "watcher failure message: $err" ;; esac
[ ! -e "$nowatch/metadata.v1.json" ] || fail "registry opened without a watcher: $err"
