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

truncated="$(new_dir)"
printf '{"schema_version":1,"users":[' >"$truncated/metadata.v1.json"
expect_open_failure "$truncated" "qel-registry: failed opening registry: corrupt registry metadata JSON"
expect_eq "$err" "qel-registry: failed opening registry: corrupt registry metadata JSON; caused by: JSON: nesting limit or unexpected end of input at offset 29" \
    "the start-up failure names the parser's offset"
expect_eq "$(cat "$truncated/metadata.v1.json")" '{"schema_version":1,"users":['

array="$(new_dir)"
echo '[]' >"$array/metadata.v1.json"
expect_open_failure "$array" "qel-registry: failed opening registry: invalid registry metadata"
expect_eq "$(cat "$array/metadata.v1.json")" '[]'

file="$(new_dir)/plain-file"
touch "$file"
expect_open_failure "$file" "qel-registry: failed opening registry: RegistryService::open: cannot create data directories"

dangling="$(new_dir)"
ln -s "$dangling/nowhere" "$dangling/metadata.v1.json"
expect_open_failure "$dangling" "qel-registry: failed opening registry: "
[ -L "$dangling/metadata.v1.json" ] || fail "dangling link replaced"

shared="$(new_dir)"
start_registry "$shared"
expect_open_failure "$shared" "qel-registry: failed opening registry: "
http GET /api/v1/health
expect_eq "$BODY" '{"status":"ok","schema_version":1}' "first instance keeps serving"
stop_registry

fresh="$(new_dir)"
expect_open_failure "$fresh" "qel-registry: failed starting HTTP server: HttpServer: invalid IPv4 bind address 'localhost'" \
    --bind localhost
[ -f "$fresh/metadata.v1.json" ] || fail "document written before the start failed"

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
