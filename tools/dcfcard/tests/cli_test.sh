#!/usr/bin/env bash
# The dcfcard command line end to end. Every run that touches a card uses --sandbox, or runs
# inside a mount namespace made here, with a tmpfs over /mnt and a tmpfs card at /mnt/mmc.
#   cli_test.sh DCFCARD CMAKE
set -uo pipefail
dcfcard=$1
cmake=$2
failures=0
passes=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect STATUS PATTERN COMMAND...: the command exits with STATUS and its output (stdout and
# stderr) matches the extended regular expression PATTERN.
expect() {
    local status=$1 pattern=$2
    shift 2
    local out rc
    out=$("$@" 2>&1)
    rc=$?
    if [ "$rc" -ne "$status" ]; then
        fail "$* exited $rc, not $status"$'\n'"$out"
    elif ! grep -Eq -- "$pattern" <<<"$out"; then
        fail "$*: output does not match /$pattern/"$'\n'"$out"
    else
        passes=$((passes + 1))
    fi
}

if [ "${1:-}" != "--inside" ] && [ "${DCF_CLI_INSIDE:-}" != 1 ]; then
    # ---- Outside any namespace: only --help, argument errors and --sandbox runs. ----
    expect 0 'Subcommands:' "$dcfcard" --help
    for command in format ls dump check simulate; do
        expect 0 "Usage: .* $command" "$dcfcard" "$command" --help
    done
    expect 2 'A subcommand is required' "$dcfcard"
    expect 2 'cameras' "$dcfcard" ls --cameras 3 --sandbox 16M
    expect 2 '^dcfcard simulate: --bitrate: unknown camera "C" \(A or B\)$' \
        "$dcfcard" simulate --bitrate C:1M
    expect 2 '^dcfcard check: --sandbox: not a size: "lots"$' "$dcfcard" check --sandbox lots
    expect 2 'excludes' "$dcfcard" simulate --on-card --sandbox 64M
    # A fresh scratch card is blank: nothing to list, nothing to check.
    expect 2 '^dcfcard check: could not check: the card is not formatted: /mnt/mmc/Normal is missing$' \
        "$dcfcard" check --sandbox 16M
    expect 0 'slot files: A 3 x 100.0 MiB; B 3 x 80.0 MiB' \
        "$dcfcard" format --sandbox 1G --format-free Normal --capacity 800M
    expect 2 'format-free; a category keeps slot files or sub files, not both' \
        "$dcfcard" format --sandbox 64M --format-free Event --sub-files Event:A
    expect 0 'check: clean \(' \
        "$dcfcard" simulate --sandbox 128M --hours 0.2 --parking 3 --bitrate A:2M,B:1M --events 2
    expect 0 'kept as events +1 pairs, protected in Normal' \
        "$dcfcard" simulate --sandbox 128M --hours 0.2 --parking 0 --bitrate A:2M,B:1M \
        --events 1 --format-free

    # ---- Inside a namespace of our own: the commands on "the" card, spoiled in between. ----
    userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
    DCF_CLI_OUTER_NS=$(readlink /proc/self/ns/mnt) DCF_CLI_INSIDE=1 \
        unshare --mount --propagation private "${userns[@]}" \
        bash "$0" --inside "$dcfcard" "$cmake" || failures=$((failures + 1))
    echo "$passes passed, $failures failed (outside the namespace)"
    [ "$failures" -eq 0 ]
    exit
fi

# ---- Here inside the namespace. ----
shift  # --inside
dcfcard=$1
cmake=$2
if [ "$(readlink /proc/self/ns/mnt)" = "${DCF_CLI_OUTER_NS:-}" ]; then
    echo "FAIL: not in a mount namespace of its own; refusing to touch /mnt/mmc"
    exit 1
fi
mount -t tmpfs -o size=1m,mode=0755 dcf-cli-mnt /mnt || { echo "FAIL: mount /mnt"; exit 1; }
mkdir /mnt/mmc

# Nothing mounted at /mnt/mmc: every command refuses in one line.
for command in ls dump check; do
    expect 2 '^dcfcard '"$command"': no card is mounted at /mnt/mmc; insert one, or use --sandbox SIZE for a private scratch card$' \
        "$dcfcard" "$command"
done

mount -t tmpfs -o size=160m,mode=0755 dcf-cli-card /mnt/mmc || { echo "FAIL: mount card"; exit 1; }
[ "$(stat -f -c %T /mnt/mmc)" = tmpfs ] || { echo "FAIL: card is not tmpfs"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A format-free card: format prints the layout, ls lists slots, check and dump work on it.
expect 0 '^  Normal/ +\.kaldo\.formatfree A/ B/   slot files: A 2 x 20\.0 MiB; B 2 x 10\.0 MiB$' \
    "$dcfcard" format --capacity 100M --format-free Normal --sub-files Parking:B \
    --slot-size Normal:A:20M,Normal:B:10M
expect 1 'DCF_Format failed with -1 \(a card to format must be empty\)' "$dcfcard" format
expect 0 '^Normal/A +0 recordings +40\.0 MiB used  next number 0  2 slot files of 20\.0 MiB$' \
    "$dcfcard" ls
expect 0 '^check: clean \(0 recordings, 0 sub files, 4 slot files, 0 GPS tracks\)$' "$dcfcard" check
expect 0 '^Total Size 160MB$' "$dcfcard" dump
touch /mnt/mmc/Normal/A/.FREE01
expect 1 'slot numbering: Normal/A: slot number 1 is held by \.FREE01, \.FREE1' "$dcfcard" check
rm /mnt/mmc/Normal/A/.FREE01 /mnt/mmc/Normal/B/.FREE0
expect 0 '^note: slot numbering: Normal/B: 1 slot files numbered with gaps: no \.FREE0 \(highest \.FREE1\)$' \
    "$dcfcard" check

# A card recorded on by the simulated recorder, spoiled between commands.
rm -rf /mnt/mmc/* /mnt/mmc/.[!.]* 2>/dev/null
expect 0 'check: clean \(' "$dcfcard" simulate --on-card --hours 0.1 --parking 2 \
    --bitrate A:1M,B:500k --events 1
expect 0 '^Event +A +0 +[0-9]+  2024-03-01 08:0[0-5]:00 .* yes +SOS20240301-' "$dcfcard" ls
"$dcfcard" ls --json >"$work/card.json"
cat >"$work/json.cmake" <<'EOF'
file(READ "${JSON}" text)
string(JSON lists LENGTH "${text}" lists)
string(JSON category GET "${text}" lists 2 category)
string(JSON protected GET "${text}" lists 2 recordings 0 protected)
string(JSON photos LENGTH "${text}" lists 4 recordings)
message("lists=${lists} category=${category} protected=${protected} photos=${photos}")
EOF
expect 0 '^lists=8 category=Event protected=ON photos=2$' \
    "$cmake" -DJSON="$work/card.json" -P "$work/json.cmake"
expect 0 '^check: clean \(' "$dcfcard" check
expect 0 'check: clean \(' "$dcfcard" check --cameras 1

touch /mnt/mmc/Normal/.s_A/REC20240301-090000-99.mp4
echo '$GPRMC*00' >/mnt/mmc/GPSdata/PAR20240301-090000-99.txt
touch /mnt/mmc/Parking/B/SOS20240301-090000-98.mp4
"$dcfcard" check >"$work/check.out" 2>&1
for line in \
    '^orphan sub file: Normal/\.s_A/REC20240301-090000-99\.mp4 has no recording in Normal/A$' \
    '^orphan GPS track: GPSdata/PAR20240301-090000-99\.txt has no video in the catalogue$' \
    '^wrong folder: Parking/B/SOS20240301-090000-98\.mp4 is a recording of Event left in Parking$' \
    '^check: 3 findings$'; do
    expect 0 "$line" cat "$work/check.out"
done
expect 1 '^check: 3 findings$' "$dcfcard" check

# A card that is not formatted cannot be checked.
rm -rf /mnt/mmc/Photo
expect 2 '^dcfcard check: could not check: the card is not formatted: /mnt/mmc/Photo is missing$' \
    "$dcfcard" check

# A card formatted for one camera is read with --cameras 1.
rm -rf /mnt/mmc/* /mnt/mmc/.[!.]* 2>/dev/null
expect 0 '^formatted /mnt/mmc: capacity 160\.0 MiB, 1 camera$' "$dcfcard" format --cameras 1
expect 2 '^dcfcard ls: the card has no camera folder /mnt/mmc/Normal/B \(formatted for one camera\? try --cameras 1\)$' \
    "$dcfcard" ls
expect 0 '^Normal/A +0 recordings' "$dcfcard" ls --cameras 1

echo "$passes passed, $failures failed (inside the namespace)"
[ "$failures" -eq 0 ]
