#!/usr/bin/env bash
# Git dependency sources side by side with git itself, in one run, printed as ratios:
#   materialising a commit (clone, detached checkout, HEAD check, marker, publication under a lock)
#     vs  git clone --no-checkout + git checkout --detach of the same commit (best of three each)
#   a verified checkout hit (one lock and one file status, no process)  vs  a bare stat(2) of its marker
# Both clone through a file:// URL, so git packs and transfers objects as it would from a server.
# Usage: bench/git_fetch.sh [repository, default this one] [build dir, default build-bench]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
repository="$(cd "${1:-.}" && pwd)"
build="${2:-build-bench}"
require_tools git bc
build_release "$build" bench_GitFetch
bench="$PWD/$build/bin/bench_GitFetch"
make_work_dir

commit="$(git -C "$repository" rev-parse HEAD)"
location="file://$repository"
echo "repository: $repository @ ${commit:0:12} ($(git -C "$repository" count-objects -vH | sed -n 's/^size-pack: //p') packed)"

plain_git() {
    git clone -q --no-checkout -- "$location" "$1" && git -C "$1" checkout -q --detach "$commit"
}

best_ours="" best_git=""
for round in 1 2 3; do
    best_ours="$(lesser "$best_ours" "$(seconds_of "$bench" --fetch "$work/cache-$round" "$location" "$commit")")"
    best_git="$(lesser "$best_git" "$(seconds_of plain_git "$work/plain-$round")")"
done
printf 'materialise commit           %8.3f s\n' "$best_ours"
printf '  git clone + checkout       %8.3f s  ratio ours/git %5.2f\n' "$best_git" "$(ratio "$best_ours" "$best_git")"

read -r hit bare <<<"$("$bench" --hit "$work/cache-1" "$location" "$commit" 20000 |
    sed -E 's/^hit_us=([0-9.]+) stat_us=([0-9.]+)$/\1 \2/')"
printf 'verified checkout hit        %8.3f us\n' "$hit"
printf '  stat of the marker         %8.3f us  ratio ours/stat %5.2f\n' "$bare" "$(ratio "$hit" "$bare")"
