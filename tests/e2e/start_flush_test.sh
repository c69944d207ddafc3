# A start flushes the data directory's file system before it makes anything, so that what it finds
# there (a document whose rename a crash caught before its flush, say) is on the disk before any answer
# says it is stored, and once more before it serves, for what it made; a start whose flush fails
# refuses to serve and leaves the data directory as it found it. syncfs is observed and failed through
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
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>
/* Fails the syncfs call numbered FAIL_SYNCFS (1 for the first), and only that one. */
int syncfs(int fd) {
    static int calls;
    if (++calls == atoi(getenv("FAIL_SYNCFS"))) {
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
mkdir "$parent/new"  # for the output files beside the data directory
QEL_REGISTRY_ADMIN_PASSWORD=admin-secret start_registry "$parent/new/data"
http POST /api/v1/auth/login -d '{"username":"admin","password":"admin-secret"}'
expect_eq "$STATUS" 200 "the administrator of the start after the refused ones"
stop_registry
echo "start flush: ok"
