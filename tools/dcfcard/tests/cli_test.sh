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
    for command in format ls dump check repair simulate; do
        expect 0 "Usage: .* $command" "$dcfcard" "$command" --help
    done
    expect 0 '^dcfcard [0-9]+\.[0-9]+\.[0-9]+$' "$dcfcard" --version
    expect 0 'Subcommands:' "$dcfcard" help
    expect 0 '^Usage: dcfcard simulate' "$dcfcard" help simulate
    expect 0 'simulate works on a private 1 GiB scratch card' "$dcfcard" simulate --help
    expect 0 'Without --sandbox the command works on the card mounted at /mnt/mmc' \
        "$dcfcard" check --help
    # Every mistake on the command line: one line naming the command, exit 2, nothing run.
    while IFS='|' read -r pattern args; do
        eval "set -- $args"
        expect 2 "$pattern" "$dcfcard" "$@"
    done <<'EOF'
^dcfcard: a command is required \(format, ls, dump, check, repair, simulate, help\)|
^dcfcard: unknown command 'foo' \(format, ls, dump, check, repair, simulate, help\)$|foo
^dcfcard: unknown command 'foo'|help foo
^dcfcard ls: --cameras: Value 3 not in range 1 to 2$|ls --cameras 3 --sandbox 16M
^dcfcard ls: The following argument was not expected: --bogus$|ls --bogus
^dcfcard check: --sandbox: not a size: "lots"$|check --sandbox lots
^dcfcard repair: --cameras: Value 0 not in range 1 to 2$|repair --cameras 0 --sandbox 16M
^dcfcard format: --sandbox: not a size: ""$|format --sandbox ""
^dcfcard simulate: --sandbox: not a size: ""$|simulate --sandbox ""
^dcfcard format: --capacity: not a size: ""$|format --sandbox 64M --capacity ""
^dcfcard format: --capacity: a card holds more than 0 bytes$|format --sandbox 64M --capacity 0
^dcfcard simulate: --hours: not a number of hours from 0 to 8760: "nan"$|simulate --hours nan
^dcfcard simulate: --hours: not a number of hours from 0 to 8760: "1e300"$|simulate --hours 1e300
^dcfcard simulate: --parking: not a number of minutes from 0 to 43200: "1e9"$|simulate --parking 1e9
^dcfcard simulate: --seed: not a seed from 0 to 18446744073709551615: "-1"$|simulate --seed -1
^dcfcard simulate: --events: Value -1 not in range 0 to 100000$|simulate --events -1
^dcfcard simulate: --bitrate: unknown camera "C" \(A or B\)$|simulate --bitrate C:1M
^dcfcard simulate: --bitrate: camera A is given twice$|simulate --bitrate A:1M,A:2M
^dcfcard simulate: --bitrate: "A:" is not CAM:RATE$|simulate --bitrate A:
^dcfcard simulate: --sub-bitrate: not a bit rate: ""$|simulate --sub-bitrate ""
excludes|simulate --on-card --sandbox 64M
^dcfcard format: --sub-files: "Normal::A" is not CAT or CAT:CAM$|format --sandbox 64M --sub-files Normal::A
^dcfcard format: --sub-files: camera B is not formatted with --cameras 1$|format --sandbox 64M --sub-files Normal:B,Event:B --cameras 1
^dcfcard format: --sub-files: Normal and Event keep sub files for different cameras \(camera A\)|format --sandbox 64M --sub-files Normal:A
^dcfcard format: --format-free: Normal is given twice$|format --sandbox 64M --format-free Normal,REC
^dcfcard format: --slot-size: Event has no slot files: name it in --format-free too$|format --sandbox 64M --slot-size Event:A:10M
^dcfcard format: --slot-size: a slot file needs more than 0 bytes$|format --sandbox 64M --format-free Normal --slot-size Normal:A:0
^dcfcard simulate: --log x/y.log: No such file or directory$|simulate --sandbox 64M --log x/y.log
^dcfcard simulate: --events: 100 events need as many clips of driving; --hours 0.1 with 60 s clips gives 6$|simulate --sandbox 64M --hours 0.1 --events 100
^dcfcard simulate: --sub-bitrate: a --format-free run keeps no sub files|simulate --sandbox 64M --format-free --sub-bitrate 1M
EOF
    # A progress bar in tenths of a percent on a terminal only; none in a pipe.
    short=(simulate --sandbox 64M --hours 0.05 --parking 1 --bitrate A:1M,B:500k --events 1)
    expect 0 '100\.0%  0h04m of 0h04m simulated' script -qec "$dcfcard ${short[*]}" /dev/null
    "$dcfcard" "${short[@]}" | grep -q $'\r' && fail "a progress bar went into a pipe"
    # Sub files for the same cameras of Normal and Event are fine.
    expect 0 '^  Event/ +\.kaldo\.format \.s_A/ A/ B/$' \
        "$dcfcard" format --sandbox 64M --sub-files Normal:A,Event:A
    # A fresh scratch card is blank: nothing to list, nothing to check.
    expect 2 '^dcfcard check: could not check: the card is not formatted: /mnt/mmc/Normal is missing$' \
        "$dcfcard" check --sandbox 16M
    expect 1 '^dcfcard repair: blank card: format it with dcfcard format$' \
        "$dcfcard" repair --sandbox 16M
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
for command in ls dump check repair; do
    expect 2 '^dcfcard '"$command"': no card is mounted at /mnt/mmc; insert one, or use --sandbox SIZE for a private scratch card$' \
        "$dcfcard" "$command"
done

mount -t tmpfs -o size=160m,mode=0755 dcf-cli-card /mnt/mmc || { echo "FAIL: mount card"; exit 1; }
[ "$(stat -f -c %T /mnt/mmc)" = tmpfs ] || { echo "FAIL: card is not tmpfs"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expectQuiet COMMAND...: the command exits 0 and prints nothing at all.
expectQuiet() {
    local out
    out=$("$@" 2>&1) && [ -z "$out" ] && passes=$((passes + 1)) && return
    fail "$* was not quiet"$'\n'"$out"
}

cardIsEmpty() {
    [ -z "$(ls -A /mnt/mmc)" ] && passes=$((passes + 1)) && return
    fail "$1: the card mounted at /mnt/mmc was written: $(ls -A /mnt/mmc)"
}

# Safety: a scratch size that is empty or wrong never falls back to the card mounted here, a
# capacity the card cannot hold is refused before anything is made, and a run keeps its output
# files off the card.
expect 2 '^dcfcard format: --sandbox: not a size: ""$' "$dcfcard" format --sandbox ""
expect 2 '^dcfcard simulate: --sandbox: not a size: ""$' "$dcfcard" simulate --sandbox ""
expect 2 '^dcfcard ls: --sandbox: not a size: "-1"$' "$dcfcard" ls --sandbox -1
expect 2 "^dcfcard format: --capacity: 100\.0 TiB is more than the card's 160\.0 MiB; the slot pools would not fit$" \
    timeout 20 "$dcfcard" format --format-free Normal --capacity 100T
expect 2 '^dcfcard simulate: --log /mnt/mmc/sim\.log: the file would lie on the card; keep it elsewhere$' \
    "$dcfcard" simulate --on-card --log /mnt/mmc/sim.log
expect 2 '^dcfcard simulate: --report /mnt/mmc/\./r\.html: the file would lie on the card; keep it elsewhere$' \
    "$dcfcard" simulate --sandbox 64M --report /mnt/mmc/./r.html
cardIsEmpty "refused commands"

# Output that cannot be written ends the command with one line and a non-zero status; a device
# that takes everything is no trouble.
short=(--sandbox 64M --hours 0.05 --parking 1 --bitrate A:1M,B:500k --events 1)
expect 2 '^dcfcard simulate: --log /dev/full: cannot write: No space left on device$' \
    timeout 60 "$dcfcard" simulate "${short[@]}" --log /dev/full
expect 0 '^  library output +[0-9]+ lines in /dev/zero$' \
    timeout 60 "$dcfcard" simulate "${short[@]}" --log /dev/zero
expect 2 '^dcfcard simulate: cannot write the output: No space left on device$' \
    bash -c '"$1" simulate "${@:2}" >/dev/full' _ "$dcfcard" "${short[@]}"
expect 2 '^dcfcard simulate: --report /dev/full: cannot write: No space left on device$' \
    "$dcfcard" simulate "${short[@]}" --report /dev/full
expectQuiet "$dcfcard" simulate "${short[@]}" --quiet

# Ctrl-C ends a long drive early: a warning first, then the report of what was recorded, the
# card checked, status 130.
"$dcfcard" simulate --sandbox 256M --hours 5000 --bitrate A:1M,B:500k >"$work/int.out" \
    2>"$work/int.err" &
pid=$!
sleep 4.5
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" -eq 130 ] || fail "interrupted simulate exited $status, not 130"
for line in '^interrupted by Ctrl-C after [0-9]+h[0-9]{2}m of 5000h15m: the report covers what was recorded until then$' \
    '^  clips recorded +[1-9][0-9]* pairs' '^check: clean \('; do
    expect 0 "$line" cat "$work/int.out"
done
expect 0 '^dcfcard simulate: at this pace the run takes about another [0-9]+ min; Ctrl-C ends it early with a report of what was recorded$' \
    cat "$work/int.err"

# A format-free card: format prints the layout, ls lists slots, check and dump work on it.
expect 0 '^  Normal/ +\.kaldo\.formatfree A/ B/   slot files: A 2 x 20\.0 MiB; B 2 x 10\.0 MiB$' \
    "$dcfcard" format --capacity 100M --format-free Normal --sub-files Parking:B \
    --slot-size Normal:A:20M,Normal:B:10M
expect 1 'DCF_Format failed with -1 \(a card to format must be empty\)' "$dcfcard" format
expect 0 '^Normal/A +0 recordings +40\.0 MiB used  next number 0  2 slot files of 20\.0 MiB$' \
    "$dcfcard" ls
expect 0 '^check: clean \(0 recordings, 0 sub files, 4 slot files, 0 GPS tracks\)$' "$dcfcard" check
expectQuiet "$dcfcard" check --quiet
expect 0 '^card /mnt/mmc \(tmpfs\): 160\.0 MiB, ' "$dcfcard" ls
expect 2 '^dcfcard ls: cannot write the output: No space left on device$' \
    bash -c '"$1" ls --json >/dev/full' _ "$dcfcard"
# A slot file that holds no space, though the catalogue counts it.
rm /mnt/mmc/Normal/B/.FREE1 && touch /mnt/mmc/Normal/B/.FREE1
"$dcfcard" check >"$work/slots.out"
for line in '^slot space: Normal/B: 1 of 2 slot files reserve no space, the catalogue counts 10\.0 MiB for each$' \
    '^note: slot space: Normal/B: the card reserves 10\.0 MiB in 2 slot files, the catalogue counts 20\.0 MiB \(10\.0 MiB each\)$' \
    '^check: 1 finding$'; do
    expect 0 "$line" cat "$work/slots.out"
done
fallocate -n -l 10M /mnt/mmc/Normal/B/.FREE1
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
string(JSON fileSystem GET "${text}" fileSystem)
message("lists=${lists} category=${category} protected=${protected} photos=${photos} fs=${fileSystem}")
EOF
expect 0 '^lists=8 category=Event protected=ON photos=2 fs=tmpfs$' \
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
rm /mnt/mmc/Normal/.s_A/REC20240301-090000-99.mp4 /mnt/mmc/GPSdata/PAR20240301-090000-99.txt \
    /mnt/mmc/Parking/B/SOS20240301-090000-98.mp4

# Folders that cannot be read are named, with the reason (read here without the capability that
# lets root read anything); a mount that fails on one entry names it with its folder (a folder
# that can be listed but not searched: the status of its recordings cannot be read).
unprivileged=(setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-all)
while IFS='|' read -r folder mode status pattern; do
    chmod "$mode" "/mnt/mmc/$folder"
    expect "$status" "$pattern" "${unprivileged[@]}" "$dcfcard" check
    chmod 700 "/mnt/mmc/$folder"
done <<'EOF'
GPSdata|000|1|^unreadable: GPSdata cannot be read: Permission denied$
Event|000|2|^dcfcard check: could not check: cannot read /mnt/mmc/Event: Permission denied$
Normal/B|000|2|^dcfcard check: could not check: cannot read /mnt/mmc/Normal/B: Permission denied$
Parking/.s_A|000|2|^dcfcard check: could not check: cannot read /mnt/mmc/Parking/\.s_A: Permission denied$
Parking/A|400|2|^dcfcard check: could not check: DCF_Mount\(2\) failed with -1: cannot read the status of Parking/A/PAR[0-9]{8}-[0-9]{6}-[0-9]+\.mp4: Permission denied; the library said:$
EOF

# Recording names on what is not a file, impossible times, names that would steer a terminal.
mkfifo /mnt/mmc/Normal/A/REC20240301-090000-80.mp4
mkdir /mnt/mmc/Normal/B/REC20240301-090000-81.mp4
ln -s /mnt/mmc/Event /mnt/mmc/Normal/.s_A/REC20240301-090000-82.mp4
touch /mnt/mmc/Parking/B/PAR20241399-250000-83.mp4
touch "/mnt/mmc/Event/A/evil"$'\e[31mred\nline'
"$dcfcard" check >"$work/names.out"
for line in '^not a file: Normal/A/REC20240301-090000-80\.mp4 has a recording name but is a FIFO(, and the catalogue lists it)?$' \
    '^not a file: Normal/B/REC20240301-090000-81\.mp4 has a recording name but is a folder(, and the catalogue lists it)?$' \
    '^not a file: Normal/\.s_A/REC20240301-090000-82\.mp4 has a recording name but is a folder$' \
    '^impossible time: Parking/B position [0-9]+: Parking/B/PAR20241399-250000-83\.mp4 is named for an impossible time \(2024-13-99 25:00:00\)$' \
    '^untracked: Event/A/evil\\x1b\[31mred\\x0aline is not in the catalogue$' '^check: 5 findings$'; do
    expect 0 "$line" cat "$work/names.out"
done
grep -q $'\e' "$work/names.out" && fail "an escape character reached the output"
expect 0 '^Parking +B +[0-9]+ +83  2024-13-99 25:00:00 ' "$dcfcard" ls
rm -r /mnt/mmc/Normal/A/REC20240301-090000-80.mp4 /mnt/mmc/Normal/B/REC20240301-090000-81.mp4 \
    /mnt/mmc/Normal/.s_A/REC20240301-090000-82.mp4 /mnt/mmc/Parking/B/PAR20241399-250000-83.mp4 \
    /mnt/mmc/Event/A/evil*
expect 0 '^check: clean \(' "$dcfcard" check

# A card that is not formatted cannot be checked.
rm -rf /mnt/mmc/Photo
expect 2 '^dcfcard check: could not check: the card is not formatted: /mnt/mmc/Photo is missing$' \
    "$dcfcard" check

# A card that lost pieces of its layout is repaired, every recording kept, and mounts again; a
# second repair finds nothing to do.
rm /mnt/mmc/Event/.kaldo.format
ln -s nowhere /mnt/mmc/Normal/A/REC20240301-090000-77.mp4
recordings() { find /mnt/mmc -type f -name '*.mp4' -exec md5sum {} + | sort; }
recordings >"$work/before.sum"
"$dcfcard" repair >"$work/repair.out" 2>&1 || fail "repair exited $?"
cat >"$work/repair.expected" <<'EOF'
rm link [/mnt/mmc/Normal/A/REC20240301-090000-77.mp4] ret [0]
create [/mnt/mmc/Event/.kaldo.format] ret [0]
mkdir [/mnt/mmc/Photo] ret [0]
create [/mnt/mmc/Photo/.kaldo.format] ret [0]
mkdir [/mnt/mmc/Photo/A] ret [0]
mkdir [/mnt/mmc/Photo/B] ret [0]
the card mounts
EOF
diff "$work/repair.expected" "$work/repair.out" >/dev/null && passes=$((passes + 1)) ||
    fail "repair printed otherwise"$'\n'"$(diff "$work/repair.expected" "$work/repair.out")"
recordings | cmp -s - "$work/before.sum" || fail "repair changed a recording"
expect 0 '^the card mounts$' "$dcfcard" repair
expect 0 '^check: clean \(' "$dcfcard" check
# An entry whose status cannot be read (a folder listed but not searched) is refused, the card
# left as it was: exit 1, with the library's reason and the tool's.
rm /mnt/mmc/Event/.kaldo.format
chmod 400 /mnt/mmc/Parking/A
"${unprivileged[@]}" "$dcfcard" repair >"$work/refused.out" 2>&1
status=$?
chmod 700 /mnt/mmc/Parking/A
[ "$status" -eq 1 ] || fail "a refused repair exited $status, not 1"
for line in '^Can.t Repair \[/mnt/mmc/Parking/A/PAR[0-9]{8}-[0-9]{6}-[0-9]+\.mp4\]: Permission denied, the file system needs its check$' \
    '^dcfcard repair: the card was not repaired \(DCF_Repair returned -1\): it does not mount$'; do
    expect 0 "$line" cat "$work/refused.out"
done
[ -e /mnt/mmc/Event/.kaldo.format ] && fail "a refused repair made the marker"
expect 0 '^the card mounts$' "$dcfcard" repair

# A card formatted for one camera is read with --cameras 1.
rm -rf /mnt/mmc/* /mnt/mmc/.[!.]* 2>/dev/null
expect 0 '^formatted /mnt/mmc: capacity 160\.0 MiB, 1 camera$' "$dcfcard" format --cameras 1
expect 2 '^dcfcard ls: the card has no camera folder /mnt/mmc/Normal/B \(formatted for one camera\? try --cameras 1\)$' \
    "$dcfcard" ls
expect 0 '^Normal/A +0 recordings' "$dcfcard" ls --cameras 1

# A format that runs out of room says so, and so does check.
rm -rf /mnt/mmc/* /mnt/mmc/.[!.]* 2>/dev/null
fallocate -l 100M /mnt/mmc/filler
expect 1 '^dcfcard format: the card could not reserve the space of [1-9] of 6 slot files of Normal \(card full, or a file system without space reservation\)$' \
    "$dcfcard" format --format-free Normal --slot-size Normal:A:20M,Normal:B:10M
expect 1 '^slot space: Normal/[AB]: [1-3] of 3 slot files reserve no space' "$dcfcard" check

echo "$passes passed, $failures failed (inside the namespace)"
[ "$failures" -eq 0 ]
