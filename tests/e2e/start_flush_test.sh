# A start flushes the data directory's file system before it makes anything, so that what it finds
# there (a document whose rename a crash caught before its flush, say) is on the disk before any answer
# says it is stored, and once more before it serves, for what it made; a start whose flush fails
# refuses to serve and leaves the data directory as it found it. syncfs is observed and failed through
# preloaded shims.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

shim_dir="$(new_dir)"
cat >"$shim_dir/record.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int syncfs(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    path[length < 0 ? 0 : length] = '\0';
    FILE* log = fopen(getenv("SYNCFS_LOG"), "a");
    if (log) { fprintf(log, "%s\n", path); fclose(log); }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    return real(fd);
}
C
cat >"$shim_dir/fail.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
/* Fails the syncfs call numbered FAIL_SYNCFS (1 for the first), and only that one. The call numbered
   PAUSE_SYNCFS, when set, first creates the file PAUSED and waits until the file RESUME exists (at most
   60 s), so that a case can act while the start is in that flush. */
int syncfs(int fd) {
    static int calls;
    ++calls;
    const char* pause = getenv("PAUSE_SYNCFS");
    if (pause && calls == atoi(pause)) {
        close(open(getenv("PAUSED"), O_WRONLY | O_CREAT, 0600));
        for (int waited = 0; waited < 600 && access(getenv("RESUME"), F_OK) != 0; ++waited) usleep(100000);
    }
    if (calls == atoi(getenv("FAIL_SYNCFS"))) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    return real(fd);
}
C
cc -shared -fPIC -o "$shim_dir/record.so" "$shim_dir/record.c" -ldl || fail "cannot build the recording shim"
cc -shared -fPIC -o "$shim_dir/fail.so" "$shim_dir/fail.c" -ldl || fail "cannot build the failing shim"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# A new directory and a restart over it: two flushes of the data directory each, then serving.
dir="$(new_dir)"
log="$shim_dir/syncfs.log"
for start in new restart; do
    : >"$log"
    SYNCFS_LOG="$log" LD_PRELOAD="$shim_dir/record.so" start_registry "$dir"
    expect_eq "$(cat "$log")" "$(realpath "$dir")"$'\n'"$(realpath "$dir")" "what the $start start flushed"
    http GET /api/v1/health
    expect_eq "$STATUS" 200 "health after the $start start"
    stop_registry
done

# A flush that fails, the first or the last: the start is refused with the reason, exit status 1,
# nothing is served, and the data directory is left as the start found it: an existing one with
# what it held, a new one not made at all, so that the next start still sets the administrator.
# refused_start FLUSH DATA_DIR FLUSHED: a start whose flush number FLUSH fails, refused naming FLUSHED.
refused_start() {
    local status=0 err
    err="$(FAIL_SYNCFS="$1" LD_PRELOAD="$shim_dir/fail.so" QEL_REGISTRY_ADMIN_PASSWORD=admin-secret \
        timeout 20 "$BIN" --data-dir "$2" --port 0 2>&1 >"$shim_dir/out")" || status=$?
    expect_eq "$status" 1 "start whose flush $1 fails"
    expect_eq "$err" "qel-registry: failed opening registry: RegistryService::open: cannot flush data directory '$2' to disk; what it holds might not survive a crash, so the registry does not serve it; caused by: sync_file_system: syncfs failed for '$3' (errno=5: Input/output error)"
    grep -q listening "$shim_dir/out" && fail "a start whose flush failed listened: $(cat "$shim_dir/out")"
    true
}
rm -rf "$dir/action-cache"
found="$(cd "$dir" && find . | sort)"
parent="$(new_dir)"
for flush in 1 2; do
    refused_start "$flush" "$dir" "$dir"
    expect_eq "$(cd "$dir" && find . | sort)" "$found" "the existing directory after flush $flush failed"
    [ "$flush" = 1 ] && flushed="$parent" || flushed="$parent/new/data"
    refused_start "$flush" "$parent/new/data" "$flushed"
    [ ! -e "$parent/new" ] || fail "flush $flush failed, and the new directory stays: $(find "$parent")"
done

# A refused start removes what it made and nothing else. Another registry makes its data directory
# beside the new one, in the parent that the refused start made, while the start's last flush is slowed
# (and then fails): that one keeps its data and the parent, the refused start's directory is gone.
# paused_start FLUSH DATA_DIR: starts in the background (PAUSED_PID) a start whose last flush fails,
# waiting in flush number FLUSH until resume_start; returns once it waits there.
paused_start() {
    rm -f "$shim_dir/paused" "$shim_dir/resume"
    PAUSE_SYNCFS="$1" FAIL_SYNCFS=2 PAUSED="$shim_dir/paused" RESUME="$shim_dir/resume" \
        LD_PRELOAD="$shim_dir/fail.so" QEL_REGISTRY_ADMIN_PASSWORD=admin-secret \
        timeout 90 "$BIN" --data-dir "$2" --port 0 >"$shim_dir/out" 2>"$shim_dir/err" &
    PAUSED_PID=$!
    for _ in $(seq 600); do
        [ -e "$shim_dir/paused" ] && return
        kill -0 "$PAUSED_PID" 2>/dev/null || fail "the start ended before its flush $1: $(cat "$shim_dir/err")"
        sleep 0.1
    done
    fail "the start never reached its flush $1"
}
# resume_start DATA_DIR: lets the paused start go on; it is refused at its last flush.
resume_start() {
    local status=0
    touch "$shim_dir/resume"
    wait "$PAUSED_PID" || status=$?
    expect_eq "$status" 1 "the paused start: $(cat "$shim_dir/err")"
    expect_eq "$(cat "$shim_dir/err")" "qel-registry: failed opening registry: RegistryService::open: cannot flush data directory '$1' to disk; what it holds might not survive a crash, so the registry does not serve it; caused by: sync_file_system: syncfs failed for '$1' (errno=5: Input/output error)"
}
beside="$(new_dir)"
paused_start 2 "$beside/shared/mine"
[ -d "$beside/shared/mine" ] || fail "the paused start has not made its directory"
start_registry "$beside/shared/theirs"
[ -f "$beside/shared/theirs/metadata.v1.json" ] || fail "the other registry wrote no document"
theirs="$(cd "$beside/shared/theirs" && find . -type f -exec sha256sum {} + | sort)"
resume_start "$beside/shared/mine"
[ ! -e "$beside/shared/mine" ] || fail "the refused start's directory stays: $(find "$beside")"
expect_eq "$(cd "$beside/shared/theirs" && find . -type f -exec sha256sum {} + | sort)" "$theirs" \
    "the other registry's files after the refusal beside them"
http GET /api/v1/health
expect_eq "$STATUS" 200 "the other registry after the refusal beside it"
stop_registry
# A parent that another process makes while the start is in its first flush, before the start makes
# anything, is not the start's, even when it stays empty.
paused_start 1 "$beside/late/mine"
mkdir "$beside/late"
resume_start "$beside/late/mine"
[ -d "$beside/late" ] || fail "the refused start removed a parent another process made"
expect_eq "$(ls -A "$beside/late")" "" "the other process's parent after the refusal"

# A start refused at its last flush has not swept what an interrupted run left, nor caught up the trail:
# both wait for a start that serves, which says what it did on standard error.
interrupted="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD=admin-secret start_registry "$interrupted"
session_of admin admin-secret
http POST /api/v1/tokens -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -d '{"label":"ci","scopes":["read"]}'
expect_eq "$STATUS" 201 "token"
stop_registry
# The token's trail line, as a crash between its save and its trail write leaves it: missing.
head -n -1 "$interrupted/audit.jsonl" >"$shim_dir/trail" && cat "$shim_dir/trail" >"$interrupted/audit.jsonl"
mkdir -p "$interrupted/tmp/qel_reg_probe_0123456789abcdef"
echo '{"schema_version":1' >"$interrupted/.metadata.v1.json.zarn_tmp_0123456789abcdef"
found="$(cd "$interrupted" && find . -exec sha256sum {} + 2>/dev/null | sort; find . | sort)"
refused_start 2 "$interrupted" "$interrupted"
expect_eq "$(cd "$interrupted" && find . -exec sha256sum {} + 2>/dev/null | sort; find . | sort)" "$found" \
    "the interrupted run's directory after a refused start"
start_registry "$interrupted"
expect_eq "$(grep '^qel-registry: ' "$interrupted.err" | sort)" "$(sort <<ERR
qel-registry: audit trail: 1 saved entries that an interrupted run left unwritten appended
qel-registry: removed '$interrupted/.metadata.v1.json.zarn_tmp_0123456789abcdef' left by an interrupted run
qel-registry: removed '$interrupted/tmp/qel_reg_probe_0123456789abcdef' left by an interrupted run
ERR
)" "what the serving start said"
expect_eq "$(tail -n 1 "$interrupted/audit.jsonl" | jq -r .action)" token.create "the trail's caught-up line"
stop_registry

mkdir "$parent/new"  # for the output files beside the data directory
QEL_REGISTRY_ADMIN_PASSWORD=admin-secret start_registry "$parent/new/data"
http POST /api/v1/auth/login -d '{"username":"admin","password":"admin-secret"}'
expect_eq "$STATUS" 200 "the administrator of the start after the refused ones"
stop_registry
echo "start flush: ok"
