# A start flushes the data directory's file system once before it serves, so that what it finds there
# (a document whose rename a crash caught before its flush, say) is on the disk before any answer
# says it is stored; a start whose flush fails refuses to serve. syncfs is observed and failed through
# preloaded shims.
source "$(dirname "$0")/lib.sh"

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
#include <errno.h>
int syncfs(int fd) {
    (void)fd;
    errno = EIO;
    return -1;
}
C
cc -shared -fPIC -o "$shim_dir/record.so" "$shim_dir/record.c" -ldl || fail "cannot build the recording shim"
cc -shared -fPIC -o "$shim_dir/fail.so" "$shim_dir/fail.c" || fail "cannot build the failing shim"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# A new directory and a restart over it: one flush of the data directory each, then serving.
dir="$(new_dir)"
log="$shim_dir/syncfs.log"
for start in new restart; do
    : >"$log"
    SYNCFS_LOG="$log" LD_PRELOAD="$shim_dir/record.so" start_registry "$dir"
    expect_eq "$(cat "$log")" "$(realpath "$dir")" "what the $start start flushed"
    http GET /api/v1/health
    expect_eq "$STATUS" 200 "health after the $start start"
    stop_registry
done

# A flush that fails: the start is refused with the reason, exit status 1, and nothing is served.
status=0
err="$(LD_PRELOAD="$shim_dir/fail.so" timeout 20 "$BIN" --data-dir "$dir" --port 0 2>&1 >"$dir.out")" || status=$?
E2E_DIRS+=("$dir.out")
expect_eq "$status" 1 "start whose flush fails"
expect_eq "$err" "qel-registry: failed opening registry: RegistryService::open: cannot flush data directory '$dir' to disk; what it holds might not survive a crash, so the registry does not serve it; caused by: sync_file_system: syncfs failed for '$dir' (errno=5: Input/output error)"
grep -q listening "$dir.out" && fail "a start whose flush failed listened: $(cat "$dir.out")"
true
