# At a descriptor limit of 1024 (298 connection slots, as many waiting places, 64 slots to one
# address): bursts of 400 and 1000 prompt requests from one address, beyond its slots and the
# waiting places, are answered in full, what exceeds the places left in the listen backlog; and an
# address holding more trickling connections than that still takes only its own share, health from
# another address being answered within 1 s all along.
source "$(dirname "$0")/lib.sh"

here="$(dirname "$0")"
limited="$(descriptor_limited 1024)"

for burst in 400 1000; do
    BIN="$limited" BURST="$burst" bash "$here/prompt_burst_test.sh" || fail "a burst of $burst at 1024 descriptors"
done
BIN="$limited" bash "$here/connection_slots_test.sh" || fail "trickling connections at 1024 descriptors"
