#!/usr/bin/env bash
# Hashes one large file with our file functions and with the system tools in one run, and prints
# the time ratios and our peak RSS (which stays flat: the file is read in 64 KiB pieces).
# Usage: bench/hash_file.sh [size in MiB, default 1024]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
size_mib="${1:-1024}"

build_release build-bench bench_Crypto
bench=build-bench/bin/bench_Crypto

make_work_dir
file="$work/data.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # warm the page cache so every contender reads from memory

ours() {  # algorithm -> "seconds peak_rss_kib", and checks the digest against the reference tool
    local line
    line="$("$bench" --hash-file "$1" "$file")"
    echo "$line" | sed -E 's/^([0-9a-f]+) seconds=([0-9.]+) peak_rss_kib=([0-9]+)$/\1 \2 \3/'
}

echo "file: ${size_mib} MiB"
read -r digest ours_sha256 rss_sha256 <<<"$(ours sha256)"
[ "$digest" = "$(sha256_hex <"$file")" ] || { echo "sha256 digest mismatch"; exit 1; }
sha256sum_s="$(seconds_of sha256sum "$file")"
openssl_s="$(seconds_of openssl dgst -sha256 "$file")"
printf 'sha256_file      %8.3f s  peak RSS %6d KiB\n' "$ours_sha256" "$rss_sha256"
printf 'sha256sum        %8.3f s  ratio ours/tool %5.2f\n' "$sha256sum_s" "$(ratio "$ours_sha256" "$sha256sum_s")"
printf 'openssl dgst     %8.3f s  ratio ours/tool %5.2f\n' "$openssl_s" "$(ratio "$ours_sha256" "$openssl_s")"

read -r digest ours_b2 rss_b2 <<<"$(ours blake2b512)"
[ "$digest" = "$(b2sum "$file" | cut -d' ' -f1)" ] || { echo "blake2b512 digest mismatch"; exit 1; }
b2sum_s="$(seconds_of b2sum "$file")"
printf 'blake2b512_file  %8.3f s  peak RSS %6d KiB\n' "$ours_b2" "$rss_b2"
printf 'b2sum            %8.3f s  ratio ours/tool %5.2f\n' "$b2sum_s" "$(ratio "$ours_b2" "$b2sum_s")"
