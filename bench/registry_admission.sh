#!/usr/bin/env bash
# Honest latencies of qel-registry alone and beside each admission attack, side by side in one run.
# Every scenario (one attack under one descriptor limit: 1024, and the default, the hard limit)
# starts its own registry on a copy of one prepared data directory and measures the same honest
# client twice: alone, then while the attack is kept up by a second process. The honest client, all
# on loopback:
#   - 3 publishes of a new 5 MB release, started 2 s apart, each sent at 500 KB/s from 127.0.0.1 with
#     the administrator's token ("Expect: 100-continue", the body after 1 s without an answer, as curl
#     sends), each sent again a second after a 503 (its Retry-After), its time counted from the first
#     try;
#   - 40 GET /api/v1/health from 127.0.0.2, started 0.25 s apart whatever came of the earlier ones;
#   - where the attack is on them: 3 queue listings by another worker (127.0.0.3), 2 s apart (each
#     sent again a second after a 503, as the publishes are), or 5
#     downloads of a 16 MiB release (127.0.0.4), 2 s apart.
# The attacks (from 127.0.0.10 on, past 127.0.0.255 into 127.0.1.x). Where one sends a token that may
# publish, it is mallory's, a publisher of its own (its releases go to packages of its own): once a
# head presents a known credential, its account is the unit of fairness, so the administrator's token
# would make the attack one unit with the honest publishes. The read-only token is the reader's.
#   anonymous          16 addresses x 30 uploads of 32 MiB without credentials, a third to PUT /junk,
#                      the rest to the other routes that need no caller (login, an unknown API path,
#                      health and OPTIONS with a body, POST /packages, owners of a missing package, an
#                      invalid package name, a malformed CAS key), each asking for "100 Continue" and
#                      then sending at --pace (default 1.03) times the rate that meets a deadline of
#                      --deadline s (default 30) from its slot; a new one whenever one ends
#   bearer, cookie     4 addresses x 8 such uploads to a publish route with made-up bearer tokens or
#                      invented session cookies
#   slow-uploads       honest publishes of --slow-bytes (default 32 MB) at 0.1 and 0.5 MB/s from two
#                      addresses (the administrator's token) beside four addresses publishing 32 MiB
#                      as fast as they can with mallory's, one after another; the two must be
#                      answered 201 (each cut at 1.5 times its transfer + 60 s)
#   token-pacers       4 addresses x 8 paced uploads of 32 MiB with mallory's token
#   token-pacers-wide  64 addresses x 8 of them
#   spread             one publish of 32 MiB from each of 64 addresses at once with mallory's token; all
#                      must be answered 201
#   junk               5 addresses x 64 uploads of 32 MiB of random bytes at full speed, mallory's token
#   readers            64 downloads read at 9 to 10 KB/s from each of 5 addresses (limit 1024) or of
#                      104 (default): every slot held; the health target is then 5 s, not 2 s
#   flood              one address opening connections that send nothing, its first 64 0.1 s apart,
#                      then 100 a second (at most 8,000 open), for 20 s (limit 1024) or 80 s
#                      (default: enough to fill the waiting places) before the honest requests
#   way-in             one address holding its 64 slots with downloads it never reads and keeping
#                      --waiters (default: as many as there are waiting places, and 100 more) prompt
#                      requests waiting
#   listings           a queue of --keys (default 1,000,000) keys, then 20 GET /api/v1/queue never
#                      read, each after a lease (so every one lists another queue), mallory's token;
#                      beside the honest listings
#   sippers            the same queue, 2 listings (a lease before each and after) read 64 KiB every
#                      120 s, mallory's token; beside the honest listings
#   logins             failed logins from 1,000 addresses, each address's next once answered; beside
#                      the honest downloads
#   admin-guesses      logins for admin with wrong passwords, 150 at once, each from an address never
#                      used before (127.10.0.1 on), the next once one is answered; beside 6 logins of the
#                      administrator from 127.0.0.5 (where it logged in while measured alone) and 6 with
#                      its device cookie from an address it never used (127.0.0.7), each to be answered
#                      200 within 2 s
#   stray-byte         downloads of the 16 MiB release whose client sends one byte after its request,
#                      from 4 addresses one after another; the first ten must arrive whole
#   burst              bursts of 400 and 1,000 (limit 1024) or 4,500 and 8,000 (default) prompt health
#                      requests from one address in turn, the next once the last is answered; each
#                      must be answered in full (each request is sent the moment its connection is up)
#   unread-downloads   one download of the 16 MiB release from each of --unread-addresses (default
#                      300) addresses, read only to its first 64 bytes and held (opened again when
#                      ended); beside the honest downloads. At limit 1024 that is every slot, one per
#                      address: the health target is then 5 s
#   token-trickles     64 addresses with a read-only token, each holding 2 POST /api/v1/tokens that
#                      declare 1 MiB (the largest JSON body, which the route takes, so that they are not
#                      refused from the head) and send one byte every 5 s
#   body-trickles-read 64 addresses with the read-only token, each with one POST /api/v1/queue (a route
#                      that token may not use) declaring 32 MiB and sending 8 KiB every 0.9 s (about
#                      9 KB/s); a new one a second after one ends. Each must be answered 403 before its
#                      first 8 KiB (from its head)
#   body-trickles-publish
#                      the same with mallory's token to uploads of new releases; none may be refused
#                      403 or 413
#   login-trickles     5 addresses x 64 logins whose 200-byte body comes a byte every 5 s (at limit 1024
#                      every slot: the health target is then 5 s)
#   login-crowd        logins back to back from 400 addresses, half with a reader's right password,
#                      half with wrong ones for ever new names; beside 6 logins of the administrator
#                      (127.0.0.5, 2 s apart), each to be answered 200 within 2 s
#   login-spread       logins with the reader's right password from 1,000 addresses, each address's next
#                      5 s after its last began (or once that is answered, if later), their turns spread
#                      evenly: 200 a second in all, each address alone light; beside the administrator's
#                      6 logins, each to be answered 200 within 2 s
#   upload-crowd       250 addresses each uploading 32 MiB of junk at full speed with mallory's token,
#                      one after another
#   slow-heads         connections sending a request head a byte every 2 s, 60 from an address, as
#                      many as leave 100 slots free (at most 6,000)
#   small-bodies       POST /api/v1/tokens with a read-only token, 64 from an address, as many as
#                      leave 100 slots free (at most 6,400), each sending a 64 KiB JSON body but its
#                      last 6 bytes and then a byte every 5 s (never the last)
#   full-disk          the data directory on a tmpfs of 320 MiB (mounting needs root), filled to 61 MiB
#                      free once the honest requests alone are measured; 4 addresses x 8 junk uploads
#                      of 32 MiB at full speed with mallory's token
#   parked-bodies      uploads of new releases with mallory's token, each declaring 32 MiB and sending
#                      64 KiB of it at once, then nothing (opened again a second after the registry ends
#                      one): 64 from an address, as many as leave 100 slots free (at most 3,000). The
#                      data directory is on a tmpfs as for full-disk (needs root), left with the 16 MiB
#                      the registry keeps back and 16 MiB of body storage for each attacking address and
#                      the honest one (96 MiB free at limit 1024, 784 MiB for 3,000 connections): the attack
#                      asks 64 MiB an address (a 1 MiB first step per body), so storage is spent and most
#                      of its bodies wait for room, while the honest publishes fit in their share
#   rotating-uploaders uploads of new releases with mallory's token, each declaring 32 MiB ("Expect:
#                      100-continue") and sending 500 bytes every 0.5 s, each from an address never
#                      used before (127.100.0.1 on), replaced at once from a new address when answered
#                      or closed: 450 kept open at limit 1024 (more than its 298 slots: the health
#                      target is then 5 s), 2,600 at the default; none may be refused 401, 403 or 413
#   rotating-readonly  the same with the read-only token: each must be answered 403 "publish scope
#                      required" without "100 Continue" (its body never read), or 503 while it waits for
#                      a slot (at limit 1024, where they are more than the slots). The route writes the
#                      refusal's audit entry, so the request waits for its turn at the handler: how many
#                      were answered after their second piece is reported, not a target
#   rotating-junk      250 (limit 1024) or 700 (default) uploads at once of 70,000 random bytes at
#                      full speed with mallory's token, each to a new release from an address never
#                      used before, replaced at once from a new address when answered (their answers
#                      counted)
#   read-only-heads    heads with the read-only token on every route that needs the publish right and
#                      takes a body or changes a package (release, binary variant, CAS blob and action
#                      uploads, a batch for the queue, yanks, the package's PATCH, owner changes,
#                      registering a worker, leases, renewals and results), each asking "100 Continue"
#                      for 32 MiB (1 MiB on a JSON route) and never sending it: one after another from
#                      one address and 63 at once from 63 more (the 64 slots that one account may
#                      hold: its heads past them are answered 503); each must be answered 403
#                      "publish scope required" within 1 s (before curl would send the body), without
#                      "100 Continue"
#   long-heads         uploads of new releases with mallory's token, each head carrying one header of
#                      60,000 bytes (X-Pad) and its body then sent 500 bytes every 0.5 s (opened again a
#                      second after the registry ends one): 60 from an address, as many as leave 100
#                      slots free (at most 1,500). Target: what the attack adds to the registry's peak
#                      VmRSS stays within the 64 MiB that request heads may hold at once, and 4 KiB
#                      for each held connection besides (slow-heads, whose heads hold a few bytes,
#                      adds about 1.6 KiB a connection; a paced upload holds a spool file and its
#                      grant besides)
#   lone-body-disk     the data directory on a tmpfs as for full-disk (needs root), left with the 16 MiB
#                      the registry keeps back, room for the three honest publishes (15 MB) and 4 MiB;
#                      one connection with mallory's token declaring a release of 30,000,000 bytes, sent
#                      at full speed until the registry stops reading it (a write waiting 2 s), then
#                      held without another byte (a new one a second after the registry ends it).
#                      Target: the disk's free space, sampled every 10 ms from the attack's start to the
#                      end of the honest requests, never falls below the 16 MiB reserve but for what the
#                      trees unpacked to check uploads hold (the registry lets a tree claim the reserve,
#                      which no body may take) and 1 MiB of small writes; the lowest free space alone is
#                      reported too
# How to read the table: per scenario, one row per kind of honest request; "alone" and "attacked"
# give the median and the worst latency over every request, a failed request counted with the time
# it took to fail (">": cut, so at least that long); "ratio" is attacked / alone (median / worst);
# "VmRSS" is the registry's highest resident memory during each measurement; the last column names
# every failed request (an unexpected status, a reset, a close without an answer, a download cut
# short, or "no answer in --cut s"), alone, then attacked. Below the table, each attack's own
# requests and how they ended, then the targets, "met" or "MISSED" per scenario: every attacked
# publish answered 201 within 1.6 times the median alone, except that one answered 503 first (not
# the first of the three) is met when answered 201 within 40 s of its first try; every health request answered 200 within
# 2 s (5 s where the attack holds every slot, one address or many); every honest listing and
# download answered 200 whole; the administrator's logins answered 200 within 2 s; and what the
# attack checks itself (uploads complete, downloads whole, bursts in full, trickles answered or not
# refused). For slow-heads, small-bodies and long-heads the notes also give what the attack adds to
# the registry's peak VmRSS, in all and per held connection; for parked-bodies what it adds to the
# kernel's TCP memory once set up, before the honest requests: in all and per registry connection
# ("mem" of /proc/net/sockstat, which counts the whole machine, the attack's own sockets too), what
# the registry's connections with unread bytes (bodies waiting for room) hold each ("ss -m"), beside
# the goal of at most 32 KiB each, and what the attack's own sockets hold (reported, not targets).
# Every request is cut after --cut seconds (default 100; 40 with --short) and every attack ends then
# (slow-uploads once its two measured uploads end). The whole run takes about an hour and 40
# minutes (--short, with slow-uploads of 4 MB: about an hour and 10 minutes); choose attacks by name
# and limits with --limits. Not run by CI: the numbers depend on the machine. The template gets a
# user "mallory" (publisher role) with a token of the publish and read scopes, and a user "reader"
# (reader role) and a read-only token of it, for the attacks that need them.
# Usage: bench/registry_admission.sh [qel-registry program, default: a Release build in build-release]
#        [--short] [--limits 1024|default|1024,default] [--cut S] [--deadline S] [--pace F] [--keys N]
#        [--waiters N] [--unread-addresses N] [--slow-bytes N] [--json FILE] [attack...]
#        (attacks: anonymous bearer cookie slow-uploads token-pacers token-pacers-wide spread junk
#        readers flood way-in listings sippers logins admin-guesses stray-byte burst unread-downloads
#        token-trickles body-trickles-read body-trickles-publish login-trickles login-crowd login-spread
#        upload-crowd slow-heads small-bodies full-disk parked-bodies rotating-uploaders rotating-readonly
#        rotating-junk read-only-heads long-heads lone-body-disk; default all)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools python3 od
if [ $# -gt 0 ] && [ -x "$1" ] && [ -f "$1" ]; then
    program="$(realpath "$1")"
    shift
else
    build="build-release"
    build_release "$build" qel-registry
    program="$PWD/$build/bin/qel-registry"
fi
make_work_dir
# start_registry runs $build/bin/qel-registry, whatever the program's own name and place.
build="$work/program"
mkdir -p "$build/bin"
ln -s "$program" "$build/bin/qel-registry"

# The template every scenario copies: the administrator's token, another worker's and a release to
# download.
template="$work/template"
token="$(new_token)"
init_registry "$template"
seed_tokens "$template" 1 "$token" admin publish read
# Another worker, a user of its own, lists the queue beside the attacks on listings.
worker_token="$(new_token)"
edit_document "$template" '
doc["users"].append(dict(doc["users"][0], username="worker"))
doc["tokens"].append(dict(doc["tokens"][0], token_id="tok_worker", username="worker", token_sha256=args[0]))' \
    "$(printf '%s' "$worker_token" | sha256_hex)"
# The attacker: a publisher of its own, so that its uploads weigh as another account than the
# administrator's honest publishes.
attack_token="$(new_token)"
edit_document "$template" '
doc["users"].append(dict(doc["users"][0], username="mallory", role="publisher"))
doc["tokens"].append(dict(doc["tokens"][0], token_id="tok_mallory", username="mallory",
                          token_sha256=args[0], scopes=["publish", "read"]))' \
    "$(printf '%s' "$attack_token" | sha256_hex)"
head -c 16777216 /dev/urandom >"$work/big.bin"
seed_release "$template" big "$work/big.bin"
rm -f "$template.out"

python3 bench/registry_admission.py --binary "$program" --template "$template" --work "$work" \
    --token "$token" --worker-token "$worker_token" --attack-token "$attack_token" "$@"
