# Starts that race other processes over one data directory, and starts refused at each step after they
# made something: at most one registry serves a path, and a refused start removes exactly what it
# made, only while its path still names it. Calls are paused and failed through a preloaded shim.
source "$(dirname "$0")/lib.sh"

shim_dir="$(new_dir)"
cat >"$shim_dir/shim.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
/* PAUSE_AT=KIND:N pauses the call numbered N (from 1) of KIND: it creates the file PAUSED and waits
   until the file RESUME exists (at most 60 s). FAIL_AT=KIND:N fails that call with EIO (EAGAIN for a
   thread). KIND: syncfs, flock, diropen (an open of a directory), thread. FAIL_MKDIR=SUFFIX fails
   every mkdir or mkdirat of a path ending in SUFFIX with EIO, PAUSE_MKDIR=SUFFIX pauses the first; the
   path of a mkdirat is its directory's, as /proc names it, joined to its name. */
static int at(const char* variable, const char* kind, int call) {
    const char* spec = getenv(variable);
    size_t length = strlen(kind);
    return spec && strncmp(spec, kind, length) == 0 && spec[length] == ':' && atoi(spec + length + 1) == call;
}
static void pause_here(void) {
    close(open(getenv("PAUSED"), O_WRONLY | O_CREAT, 0600));
    for (int waited = 0; waited < 600 && access(getenv("RESUME"), F_OK) != 0; ++waited) usleep(100000);
}
static int intercept(const char* kind, int* calls) {
    ++*calls;
    if (at("PAUSE_AT", kind, *calls)) pause_here();
    return at("FAIL_AT", kind, *calls);
}
static int ends_with(const char* variable, const char* path) {
    const char* suffix = getenv(variable);
    size_t length = suffix ? strlen(suffix) : 0, path_length = strlen(path);
    return suffix && path_length >= length && strcmp(path + path_length - length, suffix) == 0;
}
static int intercept_mkdir(const char* path) {
    static int paused;
    if (ends_with("PAUSE_MKDIR", path) && !paused++) pause_here();
    return ends_with("FAIL_MKDIR", path);
}
#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
int syncfs(int fd) {
    static int calls;
    if (intercept("syncfs", &calls)) return errno = EIO, -1;
    return REAL(syncfs)(fd);
}
int flock(int fd, int operation) {
    static int calls;
    if (intercept("flock", &calls)) return errno = EIO, -1;
    return REAL(flock)(fd, operation);
}
static int open_with(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode) {
    static int calls;
    if ((flags & O_DIRECTORY) && (flags & O_TMPFILE) != O_TMPFILE && intercept("diropen", &calls))
        return errno = EIO, -1;
    return real(path, flags, mode);
}
int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    return open_with(REAL(open), path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    return open_with(REAL(open64), path, flags, mode);
}
int mkdir(const char* path, mode_t mode) {
    if (intercept_mkdir(path)) return errno = EIO, -1;
    return REAL(mkdir)(path, mode);
}
int mkdirat(int directory, const char* path, mode_t mode) {
    char full[8192] = "";
    if (path[0] != '/' && directory != AT_FDCWD) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
        ssize_t length = readlink(link, full, sizeof full / 2);
        full[length > 0 ? length : 0] = '\0';
        strcat(full, "/");
    }
    strncat(full, path, sizeof full / 2 - 2);
    if (intercept_mkdir(full)) return errno = EIO, -1;
    return REAL(mkdirat)(directory, path, mode);
}
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*), void* argument) {
    static int calls;
    if (intercept("thread", &calls)) return EAGAIN;
    return REAL(pthread_create)(thread, attributes, run, argument);
}
C
cc -shared -fPIC -o "$shim_dir/shim.so" "$shim_dir/shim.c" -ldl -lpthread || fail "cannot build the shim"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret
opening="qel-registry: failed opening registry: RegistryService::open"

# shimmed NAME [VAR=VALUE...]: runs the registry on --port 0 in the background (pid in NAME_pid, its
# output in $shim_dir/NAME.out and .err) with the shim and the given settings, pausing in
# $shim_dir/NAME.paused and resuming at $shim_dir/NAME.resume. Further arguments after -- go to it.
shimmed() {
    local name="$1" settings=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1") && shift; done
    [ $# -gt 0 ] && shift
    rm -f "$shim_dir/$name.paused" "$shim_dir/$name.resume"
    env "${settings[@]}" PAUSED="$shim_dir/$name.paused" RESUME="$shim_dir/$name.resume" \
        LD_PRELOAD="$shim_dir/shim.so" timeout 120 "$BIN" --port 0 "$@" \
        >"$shim_dir/$name.out" 2>"$shim_dir/$name.err" &
    eval "${name}_pid=$!"
}

# until_paused NAME: returns once NAME waits in its paused call.
until_paused() {
    local pid
    eval "pid=\$${1}_pid"
    for _ in $(seq 600); do
        [ -e "$shim_dir/$1.paused" ] && return
        kill -0 "$pid" 2>/dev/null || fail "$1 ended before its pause: $(cat "$shim_dir/$1.err")"
        sleep 0.1
    done
    fail "$1 never paused"
}

# finished NAME STATUS: resumes NAME and waits for it to exit with STATUS.
finished() {
    local pid status=0
    eval "pid=\$${1}_pid"
    touch "$shim_dir/$1.resume"
    wait "$pid" || status=$?
    expect_eq "$status" "$2" "exit status of $1: $(cat "$shim_dir/$1.err")"
}

# until_listening NAME: sets PORT and BASE of NAME once it listens.
until_listening() {
    local pid
    eval "pid=\$${1}_pid"
    for _ in $(seq 600); do
        PORT="$(sed -n 's|^qel-registry listening on http://[^:]*:\([0-9]*\) .*|\1|p' "$shim_dir/$1.out")"
        [ -n "$PORT" ] && BASE="http://127.0.0.1:$PORT" && return
        kill -0 "$pid" 2>/dev/null || fail "$1 ended: $(cat "$shim_dir/$1.err")"
        sleep 0.1
    done
    fail "$1 never listened"
}

# Two starts on one new path. A makes it and is paused in its last flush, which then fails; B finds it,
# opens it and is paused before its lock; A's refusal removes the directory; B's lock then holds a
# removed directory: B starts over, makes the path anew and serves it. A third start finds it in use.
race="$(new_dir)"
shimmed a PAUSE_AT=syncfs:2 FAIL_AT=syncfs:2 -- --data-dir "$race/data"
until_paused a
shimmed b PAUSE_AT=flock:1 -- --data-dir "$race/data"
until_paused b
finished a 1
[ ! -e "$race/data" ] || fail "the refused start left its directory: $(find "$race")"
touch "$shim_dir/b.resume"
until_listening b
ls -l "/proc/$b_pid/fd" | grep -q '(deleted)' && fail "b holds a removed directory: $(ls -l "/proc/$b_pid/fd")"
status=0
err="$(timeout 20 "$BIN" --data-dir "$race/data" --port 0 2>&1 >/dev/null)" || status=$?
expect_eq "$status" 1 "a third start beside the one serving"
expect_eq "$err" "$opening: data directory '$race/data' is in use by another process, which holds its lock (taken on the directory itself, not on a file in it)"
http POST /api/v1/auth/login -d '{"username":"admin","password":"admin-secret"}'
expect_eq "$STATUS" 200 "the administrator of the start that serves"
kill -TERM "$b_pid"
finished b 0
PID_BEFORE_RESTART=""
start_registry "$race/data"
http POST /api/v1/auth/login -d '{"username":"admin","password":"admin-secret"}'
expect_eq "$STATUS" 200 "the administrator after a restart"
stop_registry

# A path swapped while the start flushes (mv data data.old; mkdir data): the start is refused, whether
# its flush fails or not; what it made in the directory it locked is removed there, the directory
# itself stays (the path no longer names it), and the other process's new directory is left alone.
for flush in fails succeeds; do
    swapped="$(new_dir)"
    settings=(PAUSE_AT=syncfs:2)
    [ "$flush" = fails ] && settings+=(FAIL_AT=syncfs:2)
    shimmed a "${settings[@]}" -- --data-dir "$swapped/data"
    until_paused a
    mv "$swapped/data" "$swapped/data.old"
    mkdir "$swapped/data"
    finished a 1
    if [ "$flush" = fails ]; then
        case "$(cat "$shim_dir/a.err")" in "$opening: cannot flush data directory '$swapped/data' to disk;"*) ;;
            *) fail "a swapped path whose flush fails: $(cat "$shim_dir/a.err")" ;; esac
    else
        expect_eq "$(cat "$shim_dir/a.err")" "$opening: data directory '$swapped/data' was moved, removed or replaced while this start took it (another process works on it): start again"
    fi
    expect_eq "$(cd "$swapped" && find . | sort)" "$(printf '.\n./data\n./data.old')" "the swapped path after the refusal"
done

# A path given to another directory while the start makes its stores (paused at its first mkdir of
# cas: mv data data.orig; mkdir -m700 data), on a new path and on an existing one: the start writes
# only into the directory it locked and is refused, and the directory put in its place stays empty. Put
# back, the original directory starts with its own administrator: a new one takes the password that
# its next start is given, an existing one keeps the one it has.
tree_of() { (cd "$1" && find . -exec sha256sum {} + 2>/dev/null | sort; find . | sort); }
for path in new existing; do
    swapped="$(new_dir)"
    own=started-secret
    found=""
    if [ "$path" = existing ]; then
        QEL_REGISTRY_ADMIN_PASSWORD=$own start_registry "$swapped/data"
        stop_registry
        found="$(tree_of "$swapped/data")"
    fi
    shimmed swap PAUSE_MKDIR=/cas QEL_REGISTRY_ADMIN_PASSWORD=refused-secret -- --data-dir "$swapped/data"
    until_paused swap
    mv "$swapped/data" "$swapped/data.orig"
    mkdir -m700 "$swapped/data"
    finished swap 1
    expect_eq "$(cat "$shim_dir/swap.err")" "$opening: data directory '$swapped/data' was moved, removed or replaced while this start took it (another process works on it): start again" "$path path"
    expect_eq "$(find "$swapped/data" -mindepth 1)" "" "the directory put in place of the $path path"
    if [ "$path" = existing ]; then
        expect_eq "$(tree_of "$swapped/data.orig")" "$found" "the existing directory after the refused start"
    else
        expect_eq "$(find "$swapped/data.orig" -mindepth 1)" "" "the new directory after the refused start"
        own=second-secret
    fi
    rmdir "$swapped/data"
    mv "$swapped/data.orig" "$swapped/data"
    QEL_REGISTRY_ADMIN_PASSWORD=second-secret start_registry "$swapped/data"
    ignored="$(grep -c 'was ignored' "$swapped/data.err" || true)"
    expect_eq "$ignored" "$([ "$path" = existing ] && echo 1 || echo 0)" "the password variable said ignored, $path path"
    http POST /api/v1/auth/login -d '{"username":"admin","password":"refused-secret"}'
    expect_eq "$STATUS" 401 "the refused start's password, $path path"
    http POST /api/v1/auth/login -d "{\"username\":\"admin\",\"password\":\"$own\"}"
    expect_eq "$STATUS" 200 "the directory's own password, $path path"
    stop_registry
done

# refused_new NAME SETTING EXPECTED: a first start on a new a/b/data refused with EXPECTED (a prefix)
# by SETTING leaves nothing, and the next start takes the administrator's password.
refused_new() {
    local parent
    parent="$(new_dir)"
    shimmed "$1" "$2" -- --data-dir "$parent/a/b/data"
    finished "$1" 1
    case "$(cat "$shim_dir/$1.err")" in "$3"*) ;; *) fail "$1: expected '$3', got '$(cat "$shim_dir/$1.err")'" ;; esac
    grep -q listening "$shim_dir/$1.out" && fail "$1 listened"
    expect_eq "$(find "$parent" -mindepth 1)" "" "what $1 left"
    mkdir -p "$parent/a/b"  # for the output files beside the data directory
    QEL_REGISTRY_ADMIN_PASSWORD=second start_registry "$parent/a/b/data"
    http POST /api/v1/auth/login -d '{"username":"admin","password":"second"}'
    expect_eq "$STATUS" 200 "the administrator of the start after $1"
    stop_registry
}
refused_new lock FAIL_AT=flock:1 "$opening: cannot lock data directory"
refused_new open FAIL_AT=diropen:1 "$opening: cannot open data directory"
refused_new tmp FAIL_MKDIR=/tmp "$opening: cannot create data directories; caused by: Registry: cannot create directory"
refused_new bodies FAIL_MKDIR=/tmp/bodies "$opening: cannot create data directories; caused by: Registry: cannot create directory"
refused_new threads FAIL_AT=thread:1 "$opening: cannot start the HTTP server"
refused_new flush FAIL_AT=syncfs:2 "$opening: cannot flush data directory"

# On an existing directory, a start refused after it made something has swept nothing and caught up
# nothing: it leaves the directory as it found it.
existing="$(new_dir)"
start_registry "$existing"
stop_registry
rm -rf "$existing/tmp"
echo '{"schema_version":1' >"$existing/.metadata.v1.json.zarn_tmp_0123456789abcdef"
found="$(cd "$existing" && find . -exec sha256sum {} + 2>/dev/null | sort; find . | sort)"
for setting in FAIL_MKDIR=/tmp/bodies FAIL_AT=thread:1; do
    shimmed existing "$setting" -- --data-dir "$existing"
    finished existing 1
    expect_eq "$(cd "$existing" && find . -exec sha256sum {} + 2>/dev/null | sort; find . | sort)" "$found" \
        "the existing directory after a start refused by $setting"
done
echo "start races: ok"
