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
    expect 0 '^Commands:' "$dcfcard" --help
    for command in format ls dump check repair simulate; do
        expect 0 "Usage: .* $command" "$dcfcard" "$command" --help
    done
    expect 0 '^dcfcard [0-9]+\.[0-9]+\.[0-9]+$' "$dcfcard" --version
    expect 0 '^Commands:' "$dcfcard" help
    expect 0 '^Commands:' "$dcfcard" help help
    # Help in the tool's words: ranges and defaults in the text, not the parser's notation.
    for command in format ls dump check simulate; do
        "$dcfcard" help "$command" | grep -E 'INT|Excludes|in \[|=[0-9]' &&
            fail "the help of $command speaks the parser's notation"
    done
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
^dcfcard: unknown option '-x'; try dcfcard --help$|-x
^dcfcard ls: --cameras: not a number of cameras from 1 to 2: "3"$|ls --cameras 3 --sandbox 16M
^dcfcard ls: --cameras: no value given \(--cameras N\)$|ls --cameras
^dcfcard ls: --cameras: given more than once$|ls --cameras 1 --cameras 2
^dcfcard ls: unknown option '--bogus'$|ls --bogus
^dcfcard check: unknown option '-x'$|check -x -y
^dcfcard ls: unexpected argument 'foo'$|ls foo
^dcfcard simulate: --clip: not a number of seconds from 1 to 3600: "x"$|simulate --clip x
^dcfcard simulate: --clip: not a number of seconds from 1 to 3600: "1.5"$|simulate --clip 1.5
^dcfcard simulate: --quiet: takes no value, not "x"$|simulate --quiet=x
^dcfcard check: --sandbox: not a size: "lots"$|check --sandbox lots
^dcfcard repair: --cameras: not a number of cameras from 1 to 2: "0"$|repair --cameras 0 --sandbox 16M
^dcfcard format: --sandbox: not a size: ""$|format --sandbox ""
^dcfcard simulate: --sandbox: not a size: ""$|simulate --sandbox ""
^dcfcard format: --capacity: not a size: ""$|format --sandbox 64M --capacity ""
^dcfcard format: --capacity: a card holds more than 0 bytes$|format --sandbox 64M --capacity 0
^dcfcard simulate: --hours: not a number of hours from 0 to 8760: "nan"$|simulate --hours nan
^dcfcard simulate: --hours: not a number of hours from 0 to 8760: "1e300"$|simulate --hours 1e300
^dcfcard simulate: --parking: not a number of minutes from 0 to 43200: "1e9"$|simulate --parking 1e9
^dcfcard simulate: --seed: not a seed from 0 to 18446744073709551615: "-1"$|simulate --seed -1
^dcfcard simulate: --events: not a number of events from 0 to 100000: "-1"$|simulate --events -1
^dcfcard simulate: --bitrate: unknown camera "C" \(A or B\)$|simulate --bitrate C:1M
^dcfcard simulate: --bitrate: camera A is given twice$|simulate --bitrate A:1M,A:2M
^dcfcard simulate: --bitrate: "A:" is not CAM:RATE$|simulate --bitrate A:
^dcfcard simulate: --sub-bitrate: not a bit rate: ""$|simulate --sub-bitrate ""
^dcfcard simulate: --on-card: not with --sandbox: the one runs on the card mounted at /mnt/mmc, the other on a private scratch card$|simulate --on-card --sandbox 64M
^dcfcard format: --sub-files: "Normal::A" is not CAT or CAT:CAM$|format --sandbox 64M --sub-files Normal::A
^dcfcard format: --sub-files: camera B is not formatted with --cameras 1$|format --sandbox 64M --sub-files Normal:B,Event:B --cameras 1
^dcfcard format: --sub-files: Normal and Event keep sub files for different cameras \(camera A\)|format --sandbox 64M --sub-files Normal:A
^dcfcard format: --format-free: Normal is given twice$|format --sandbox 64M --format-free Normal,REC
^dcfcard format: --slot-size: Event has no slot files: name it in --format-free too$|format --sandbox 64M --slot-size Event:A:10M
^dcfcard format: --slot-size: a slot file needs more than 0 bytes$|format --sandbox 64M --format-free Normal --slot-size Normal:A:0
^dcfcard simulate: --log x/y.log: No such file or directory$|simulate --sandbox 64M --log x/y.log
^dcfcard simulate: --log: not a file name: ""$|simulate --log ""
^dcfcard simulate: --report: not a file name: ""$|simulate --report ""
^dcfcard simulate: --report ./x.html: the same file as --log x.html; give each output a file of its own$|simulate --log x.html --report ./x.html
^dcfcard simulate: --events: 100 events need as many clips of driving; --hours 0.1 with 60 s clips gives 6$|simulate --sandbox 64M --hours 0.1 --events 100
^dcfcard simulate: --sub-bitrate: a --format-free run keeps no sub files|simulate --sandbox 64M --format-free --sub-bitrate 1M
^dcfcard simulate: --bitrate: camera A at 0 bit/s writes clips of no data, which the card holds as empty recordings; give a rate above 0$|simulate --sandbox 64M --bitrate A:0
^dcfcard format: --sub-files: unknown camera "C" \(A or B\)$|format --sandbox 64M --sub-files Normal:C
^dcfcard format: --capacity: it sizes the slot pools only, and no category is format-free \(--format-free\)$|format --sandbox 64M --capacity 1
^dcfcard format: cannot make a private scratch card: 1000\.0 TiB is more than this machine.s memory and swap \([0-9.]+ [GT]iB\), which hold the scratch card$|format --sandbox 1000T
^dcfcard check: --config /nonexistent/recorder\.conf: No such file or directory$|check --sandbox 16M --config /nonexistent/recorder.conf
^dcfcard repair: --share: the shares of the categories add up to 121 percent of the card, above 100$|repair --sandbox 16M --share Normal:90,Parking:20
^dcfcard check: --share: not a share from 0 to 100 percent: "x"$|check --sandbox 16M --share Normal:x
EOF
    # A configuration file: its complaints name the file, the line and the key.
    conf=$(mktemp)
    printf 'format-free = Normal\nmode = fast\n' >"$conf"
    expect 2 "^dcfcard check: $conf:2: unknown key \"mode\" \\(format-free, sub-files, slot-size, share\\)$" \
        "$dcfcard" check --sandbox 16M --config "$conf"
    printf 'sub-files = Normal:C\n' >"$conf"
    expect 2 "^dcfcard repair: $conf:1: sub-files: unknown camera \"C\" \\(A or B\\)$" \
        "$dcfcard" repair --sandbox 16M --config "$conf"
    rm -f "$conf"
    # A drive of less than a minute is shown with its seconds.
    expect 0 '0h00m36s of driving' "$dcfcard" simulate --sandbox 64M --hours 0.01 --parking 0 \
        --clip 6 --events 0
    # A progress bar in tenths of a percent on a terminal only; none in a pipe.
    short=(simulate --sandbox 64M --hours 0.05 --parking 1 --bitrate A:1M,B:500k --events 1)
    expect 0 '100\.0%  0h04m of 0h04m simulated' script -qec "$dcfcard ${short[*]}" /dev/null
    "$dcfcard" "${short[@]}" | grep -q $'\r' && fail "a progress bar went into a pipe"
    # Sub files for the same cameras of Normal and Event are fine.
    expect 0 '^  Event/ +\.kaldo\.format \.s_A/ A/ B/$' \
        "$dcfcard" format --sandbox 64M --sub-files Normal:A,Event:A
    # A fresh scratch card is blank: check says so and what to do.
    expect 1 '^blank card: the card holds no category folder and no GPSdata: it was never formatted; remedy: dcfcard format$' \
        "$dcfcard" check --sandbox 16M
    expect 1 '^dcfcard repair: blank card: format it with dcfcard format$' \
        "$dcfcard" repair --sandbox 16M
    expect 0 'slot files: A 3 x 100.0 MiB; B 3 x 80.0 MiB' \
        "$dcfcard" format --sandbox 1G --format-free Normal --capacity 800M
    # A format-free category without a single slot pair could record nothing.
    expect 1 '^dcfcard format: Event: no slot pair fits in its 102\.4 MiB share \(a pair takes 180\.0 MiB\)$' \
        "$dcfcard" format --sandbox 1G --format-free Event
    expect 1 '^dcfcard format: Normal: no slot pair fits in its 716\.8 MiB share \(a pair takes 1\.6 GiB\)$' \
        "$dcfcard" format --sandbox 1G --format-free Normal --slot-size Normal:A:1.5G
    expect 2 'format-free; a category keeps slot files or sub files, not both' \
        "$dcfcard" format --sandbox 64M --format-free Event --sub-files Event:A
    expect 0 'check: clean \(' \
        "$dcfcard" simulate --sandbox 128M --hours 0.2 --parking 3 --bitrate A:2M,B:1M --events 2
    expect 0 'kept as events +1 pair, protected in Normal' \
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
# A link onto the card is followed, also one whose target does not exist yet.
ln -s /mnt/mmc/r.html "$work/onto-card.html"
ln -s /mnt/mmc/../mmc/r.log "$work/onto-card.log"
expect 2 "^dcfcard simulate: --report $work/onto-card\.html: the file would lie on the card; keep it elsewhere$" \
    "$dcfcard" simulate --on-card --report "$work/onto-card.html"
expect 2 "^dcfcard simulate: --log $work/onto-card\.log: the file would lie on the card; keep it elsewhere$" \
    "$dcfcard" simulate --sandbox 64M --log "$work/onto-card.log"
cardIsEmpty "refused commands"

# Output that cannot be written ends the command with one line and a non-zero status; a device
# that takes everything is no trouble.
short=(--sandbox 64M --hours 0.05 --parking 1 --bitrate A:1M,B:500k --events 1)
expect 0 '^  library output +[0-9]+ lines in /dev/zero$' \
    timeout 60 "$dcfcard" simulate "${short[@]}" --log /dev/zero
expect 2 '^dcfcard simulate: cannot write the output: No space left on device$' \
    timeout 20 bash -c '"$1" simulate --sandbox 64M --hours 8760 >/dev/full' _ "$dcfcard"
# Refused before the drive: a drive of a year would not end within the timeout.
expect 2 '^dcfcard simulate: --report /dev/full: cannot write: No space left on device$' \
    timeout 20 "$dcfcard" simulate --sandbox 64M --hours 8760 --report /dev/full
expect 2 '^dcfcard simulate: --log /dev/full: cannot write: No space left on device$' \
    timeout 20 "$dcfcard" simulate --sandbox 64M --hours 8760 --log /dev/full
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
# On a terminal the warning takes a line of its own: the progress bar is erased first.
script -qec "timeout -s INT 4.5 $dcfcard simulate --sandbox 256M --hours 5000 --bitrate A:1M,B:500k" \
    /dev/null >"$work/tty.out"
grep -q $'\r\e\[Kdcfcard simulate: at this pace' "$work/tty.out" ||
    fail "the long-run warning does not start on an erased line"$'\n'"$(cat -v "$work/tty.out" | head -5)"

# A format-free card: format prints the layout, ls lists slots, check and dump work on it.
expect 0 '^  Normal/ +\.kaldo\.formatfree A/ B/   slot files: A 2 x 20\.0 MiB; B 2 x 10\.0 MiB$' \
    "$dcfcard" format --capacity 100M --format-free Normal --sub-files Parking:B \
    --slot-size Normal:A:20M,Normal:B:10M
expect 1 'DCF_Format failed with -1 \(a card to format must be empty\)' "$dcfcard" format
expect 0 '^Normal/A +0 recordings +40\.0 MiB used  next number 0  2 slot files of 20\.0 MiB$' \
    "$dcfcard" ls
expect 0 '^no recordings$' "$dcfcard" ls
expect 0 '^check: clean \(0 recordings, 0 sub files, 4 slot files, 0 GPS tracks; 1 note\)$' "$dcfcard" check
expectQuiet "$dcfcard" check --quiet
expect 0 '^card /mnt/mmc \(tmpfs\): 160\.0 MiB, ' "$dcfcard" ls
expect 2 '^dcfcard ls: cannot write the output: No space left on device$' \
    bash -c '"$1" ls --json >/dev/full' _ "$dcfcard"
# A slot file that holds no space, though the catalogue counts it.
rm /mnt/mmc/Normal/B/.FREE1 && touch /mnt/mmc/Normal/B/.FREE1
"$dcfcard" check >"$work/slots.out"
for line in '^slot space: Normal/B: 1 of 2 slot files reserve no space, the catalogue counts 10\.0 MiB for each; remedy: make the slot files anew with their space reserved \(fallocate -n -l SIZE\)$' \
    '^note: slot space: Normal/B: the card reserves 10\.0 MiB in 2 slot files, the catalogue counts 20\.0 MiB \(10\.0 MiB each\)$' \
    '^check: 1 finding$'; do
    expect 0 "$line" cat "$work/slots.out"
done
fallocate -n -l 10M /mnt/mmc/Normal/B/.FREE1
expect 0 '^Total Size 160MB$' "$dcfcard" dump
touch /mnt/mmc/Normal/A/.FREE01
expect 1 'slot numbering: Normal/A: slot number 1 is held by \.FREE01, \.FREE1' "$dcfcard" check
rm /mnt/mmc/Normal/A/.FREE01 /mnt/mmc/Normal/B/.FREE0
"$dcfcard" check >"$work/pool.out"
for line in '^slot shortfall: Normal/B: 1 slot files and 0 recordings, 1 fewer than Normal/A holds \(the format makes slot files in pairs\); remedy: dcfcard repair --config FILE, the recorder.s configuration, fills the pool; or make the missing slot file: \.FREEn with a free number, of length 0 with 10485760 bytes reserved \(touch FILE; fallocate -n -l 10485760 FILE\)$' \
    '^note: slot numbering: Normal/B: 1 slot files numbered with gaps: no \.FREE0 \(highest \.FREE1\)$' \
    '^check: 1 finding$'; do
    expect 0 "$line" cat "$work/pool.out"
done
touch /mnt/mmc/Normal/B/.FREE0 && fallocate -n -l 10485760 /mnt/mmc/Normal/B/.FREE0
# Formatted for 100M of the 160M card: fewer pairs than a format of the whole card makes.
"$dcfcard" check >"$work/pool.out"
for line in '^note: slot shortfall: Normal: 2 slot pairs \(slot files and recordings\), fewer than the 3 that a format of the card.s 160\.0 MiB makes for its 70 % \(formatted for a smaller capacity, or slot files lost\)$' \
    '^check: clean \(0 recordings, 0 sub files, 4 slot files, 0 GPS tracks; 1 note\)$'; do
    expect 0 "$line" cat "$work/pool.out"
done

# A card recorded on by the simulated recorder, spoiled between commands.
rm -rf /mnt/mmc/* /mnt/mmc/.[!.]* 2>/dev/null
expect 0 'check: clean \(' "$dcfcard" simulate --on-card --hours 0.1 --parking 2 \
    --bitrate A:1M,B:500k --events 1
expect 0 '^Event +A +0 +[0-9]+  2024-03-01 08:0[0-5]:00 .* yes +SOS20240301-' "$dcfcard" ls
expect 0 '^Event/A +1 recording  ' "$dcfcard" ls
expect 0 'CARD LOCAL TIME' "$dcfcard" ls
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
expect 0 '^lists=8 category=Event protected=ON photos=1 fs=tmpfs$' \
    "$cmake" -DJSON="$work/card.json" -P "$work/json.cmake"
expect 0 '^check: clean \(' "$dcfcard" check
expect 0 '^note: not checked: camera B was not looked at \(--cameras 1\), though the card has its folders: Normal/B, Event/B, Photo/B, Parking/B$' \
    "$dcfcard" check --cameras 1
expect 0 'check: clean \(.*; 1 note\)$' "$dcfcard" check --cameras 1
# The dump goes on past the empty lists (Share, which is never formatted, and Photo's camera B
# with --cameras 1) to every category on the card.
"$dcfcard" dump >"$work/dump.out"
expect 0 '^========= DB\[Parking\] =========$' cat "$work/dump.out"
expect 0 '^	 */mnt/mmc/Parking/B/PAR20240301-[0-9]{6}-[0-9]+\.mp4		[0-9]+$' cat "$work/dump.out"
grep -q 'DB\[Share\]' "$work/dump.out" && fail "the dump shows Share, which is never formatted"
"$dcfcard" dump --cameras 1 >"$work/dump1.out"
[ "$(grep -c '^CAM\[' "$work/dump1.out")" -eq 4 ] || fail "dump --cameras 1 shows other than 4 lists"

touch /mnt/mmc/Normal/.s_A/REC20240301-090000-99.mp4
echo '$GPRMC*00' >/mnt/mmc/GPSdata/PAR20240301-090000-99.txt
touch /mnt/mmc/Parking/B/SOS20240301-090000-98.mp4
"$dcfcard" check >"$work/check.out" 2>&1
for line in \
    '^orphan sub file: Normal/\.s_A/REC20240301-090000-99\.mp4 has no recording in Normal/A; remedy: delete it$' \
    '^orphan GPS track: GPSdata/PAR20240301-090000-99\.txt has no video in the catalogue; remedy: delete it$' \
    '^wrong folder: Parking/B/SOS20240301-090000-98\.mp4 is a recording of Event left in Parking; remedy: move it into the camera folder of its category$' \
    '^check: 3 findings$'; do
    expect 0 "$line" cat "$work/check.out"
done
expect 1 '^check: 3 findings$' "$dcfcard" check
# The same findings for scripts: kind, path, text and remedy of each, in valid JSON.
"$dcfcard" check --json >"$work/check.json"
expect 0 '"kind": "orphan sub file"' python3 -m json.tool "$work/check.json"
cat >"$work/check.cmake" <<'EOF'
file(READ "${JSON}" text)
string(JSON clean GET "${text}" clean)
string(JSON findings LENGTH "${text}" findings)
string(JSON kind GET "${text}" findings 0 kind)
string(JSON path GET "${text}" findings 0 path)
string(JSON remedy GET "${text}" findings 0 remedy)
message("clean=${clean} findings=${findings} kind=${kind} path=${path} remedy=${remedy}")
EOF
expect 0 '^clean=OFF findings=3 kind=orphan sub file path=/mnt/mmc/Normal/\.s_A/REC20240301-090000-99\.mp4 remedy=delete it$' \
    "$cmake" -DJSON="$work/check.json" -P "$work/check.cmake"
expect 1 '"clean": false' "$dcfcard" check --json
rm /mnt/mmc/Normal/.s_A/REC20240301-090000-99.mp4 /mnt/mmc/GPSdata/PAR20240301-090000-99.txt \
    /mnt/mmc/Parking/B/SOS20240301-090000-98.mp4
expect 0 '^  "findings": \[\],$' "$dcfcard" check --json

# What a recorder's mount would remove or create is a finding; check, ls and dump change nothing.
cardState() { find /mnt/mmc -printf '%p %y %s %m %b\n' | sort; }
echo '$GPRMC*00' >/mnt/mmc/GPSdata/REC20240301-090000-97.TXT
touch /mnt/mmc/Event/A/SOS202~5.MP4
before=$(cardState)
"$dcfcard" check >"$work/mount.out"
for line in '^orphan GPS track: GPSdata/REC20240301-090000-97\.TXT has no video in the catalogue; remedy: a mount removes it$' \
    '^cut leftover: Event/A/SOS202~5\.MP4 is a short-name leftover of a cut; remedy: a mount removes it$' \
    '^check: 2 findings$'; do
    expect 0 "$line" cat "$work/mount.out"
done
"$dcfcard" check --json >/dev/null
"$dcfcard" ls >/dev/null
"$dcfcard" ls --json >/dev/null
"$dcfcard" dump >/dev/null
[ "$(cardState)" = "$before" ] && passes=$((passes + 1)) ||
    fail "check, ls or dump changed the card: $(diff <(echo "$before") <(cardState))"
rm /mnt/mmc/GPSdata/REC20240301-090000-97.TXT /mnt/mmc/Event/A/SOS202~5.MP4
mv /mnt/mmc/GPSdata "$work/gps"
before=$(cardState)
expect 1 '^missing layout: GPSdata is missing: the GPS tracks of the catalogue.s [0-9]+ videos went with it; remedy: a mount creates it$' "$dcfcard" check
expect 0 '^Normal +A ' "$dcfcard" ls
expect 0 '^Total Size ' "$dcfcard" dump
[ "$(cardState)" = "$before" ] && passes=$((passes + 1)) ||
    fail "check, ls or dump changed the card: $(diff <(echo "$before") <(cardState))"
mv "$work/gps" /mnt/mmc/GPSdata

# Folders that cannot be read are named, with the reason (read here without the capability that
# lets root read anything); a mount that fails on one entry names it with its folder (a folder
# that can be listed but not searched: the status of its recordings cannot be read).
unprivileged=(setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-all)
while IFS='|' read -r folder mode status pattern; do
    chmod "$mode" "/mnt/mmc/$folder"
    expect "$status" "$pattern" "${unprivileged[@]}" "$dcfcard" check
    chmod 700 "/mnt/mmc/$folder"
done <<'EOF'
GPSdata|000|1|^unreadable: GPSdata cannot be read: Permission denied; remedy: check the card with read access to it \(as root\)$
Event|000|2|^dcfcard check: could not check: cannot read /mnt/mmc/Event: Permission denied$
Normal/B|000|2|^dcfcard check: could not check: cannot read /mnt/mmc/Normal/B: Permission denied$
Parking/.s_A|000|2|^dcfcard check: could not check: cannot read /mnt/mmc/Parking/\.s_A: Permission denied$
Parking/A|400|1|^unreadable: Parking/A/PAR[0-9]{8}-[0-9]{6}-[0-9]+\.mp4: its status cannot be read \(Permission denied\), so the card does not mount; remedy: check the card with read access to it \(as root\)$
EOF

# Recording names on what is not a file, impossible times, names that would steer a terminal.
mkfifo /mnt/mmc/Normal/A/REC20240301-090000-80.mp4
mkdir /mnt/mmc/Normal/B/REC20240301-090000-81.mp4
ln -s /mnt/mmc/Event /mnt/mmc/Normal/.s_A/REC20240301-090000-82.mp4
touch /mnt/mmc/Parking/B/PAR20241399-250000-83.mp4
touch "/mnt/mmc/Event/A/evil"$'\e[31mred\nline'
"$dcfcard" check >"$work/names.out"
for line in '^not a file: Normal/A/REC20240301-090000-80\.mp4 has a recording name but is a FIFO(, and the catalogue lists it)?; remedy: delete it, or move it off the card$' \
    '^not a file: Normal/B/REC20240301-090000-81\.mp4 has a recording name but is a folder(, and the catalogue lists it)?; remedy: delete it, or move it off the card$' \
    '^not a file: Normal/\.s_A/REC20240301-090000-82\.mp4 has a recording name but is a folder; remedy: delete it, or move it off the card$' \
    '^impossible time: Parking/B position [0-9]+: Parking/B/PAR20241399-250000-83\.mp4 is named for an impossible time \(2024-13-99 25:00:00\); remedy: keep it \(it is catalogued\); set the recorder.s clock$' \
    '^empty recording: Parking/B/PAR20241399-250000-83\.mp4 holds no data \(0 bytes\); remedy: delete it$' \
    '^unpaired: Parking/B/PAR20241399-250000-83\.mp4 has no partner in Parking/A; remedy: keep it: the other camera.s clip of that second is gone, or that camera did not record$' \
    '^untracked: Event/A/evil\\x1b\[31mred\\x0aline is not in the catalogue; remedy: delete it, or move it off the card$' '^check: 7 findings$'; do
    expect 0 "$line" cat "$work/names.out"
done
grep -q $'\e' "$work/names.out" && fail "an escape character reached the output"
expect 0 '^Parking +B +[0-9]+ +83  2024-13-99 25:00:00 ' "$dcfcard" ls
rm -r /mnt/mmc/Normal/A/REC20240301-090000-80.mp4 /mnt/mmc/Normal/B/REC20240301-090000-81.mp4 \
    /mnt/mmc/Normal/.s_A/REC20240301-090000-82.mp4 /mnt/mmc/Parking/B/PAR20241399-250000-83.mp4 \
    /mnt/mmc/Event/A/evil*
expect 0 '^check: clean \(' "$dcfcard" check

# A card that lost a piece of its layout: named, with the repair, and the rest waits for it.
rm -rf /mnt/mmc/Photo
"$dcfcard" check >"$work/layout.out"
for line in '^missing layout: Photo is missing; remedy: dcfcard repair --config FILE, the recorder.s configuration: the card does not show the mode of Photo$' \
    '^note: not checked: the catalogue and the camera folders are checked once the card mounts again$' \
    '^check: 1 finding$'; do
    expect 0 "$line" cat "$work/layout.out"
done
expect 2 '^dcfcard ls: the card is not formatted: /mnt/mmc/Photo is missing$' "$dcfcard" ls

# A card that lost pieces of its layout is repaired with the recorder's configuration, every
# recording kept, and mounts again; a second repair finds nothing to do. Without the
# configuration nothing is changed where the card does not show the lost category's mode.
rm /mnt/mmc/Event/.kaldo.format
ln -s nowhere /mnt/mmc/Normal/A/REC20240301-090000-77.mp4
recordings() { find /mnt/mmc -type f -name '*.mp4' -exec md5sum {} + | sort; }
recordings >"$work/before.sum"
cardTree() { find /mnt/mmc -printf '%P %y %s\n' | sort; }
cardTree >"$work/before.tree"
expect 1 '^  Photo is missing, and the card does not show its mode$' "$dcfcard" repair
cardTree | cmp -s - "$work/before.tree" || fail "a repair without the configuration changed the card"
printf '# the simulated recorder\nsub-files = Normal,Event,Parking\n' >"$work/simulated.conf"
"$dcfcard" repair --config "$work/simulated.conf" >"$work/repair.out" 2>&1 || fail "repair exited $?"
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
    '^dcfcard repair: the card was not repaired: the status of Parking/A/PAR[0-9]{8}-[0-9]{6}-[0-9]+\.mp4 \(Permission denied\)(, [^ ]+ \(Permission denied\))* cannot be read: run the file system.s check on the card.s device \(fsck\.fat -a, fsck\.exfat\), again after each pass that mends something, until one mends nothing more, then repair again$'; do
    expect 0 "$line" cat "$work/refused.out"
done
[ -e /mnt/mmc/Event/.kaldo.format ] && fail "a refused repair made the marker"
# Without the configuration a lost marker is put back where the card shows its mode, and said so.
"$dcfcard" repair >"$work/proven.out" 2>&1 || fail "repair of a proven mode exited $?"
for line in '^repair: Event lost its marker; its sub folders show the plain mode$' \
    '^create \[/mnt/mmc/Event/\.kaldo\.format\] ret \[0\]$' '^the card mounts$'; do
    expect 0 "$line" cat "$work/proven.out"
done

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

# Planted cards whose mode the recorder knows and the card cannot always tell: for each, what
# check says (with or without the configuration), what a repair refuses, and after the remedy the
# boot (DCF_Repair and DCF_Mount with the recorder's configuration, as its boot calls them) and a
# clean check, every recording kept.
printf 'format-free = Normal\nslot-size = Normal:A:1M,Normal:B:1M\nshare = Normal:50\n' >"$work/ff.conf"
printf '# every category plain, no sub files: the library defaults\n' >"$work/plain.conf"
# freshCard FORMAT-OPTIONS...: an empty card formatted so.
freshCard() {
    rm -rf /mnt/mmc/* /mnt/mmc/.[!.]* 2>/dev/null
    "$dcfcard" format --quiet "$@" || fail "format $* exited $?"
}
# takeAllSlots: every slot pair becomes a recording pair, as loop recording leaves a full pool.
takeAllSlots() {
    local slot n name
    for slot in /mnt/mmc/Normal/A/.FREE*; do
        n=${slot##*.FREE}
        name=REC20240301-0800$(printf %02d "$n")-$n.mp4
        for cam in A B; do
            mv "/mnt/mmc/Normal/$cam/.FREE$n" "/mnt/mmc/Normal/$cam/$name"
            echo "clip $n" >>"/mnt/mmc/Normal/$cam/$name"
        done
    done
}
recordPlain() {
    for cam in A B; do
        for n in 1 2; do echo "clip $n" >"/mnt/mmc/Normal/$cam/REC20240301-08000$n-$n.mp4"; done
    done
}
while IFS='|' read -r row format plant checkArgs finding repairArgs refusal remedy bootArgs; do
    eval "freshCard $format"
    eval "$plant"
    cardTree >"$work/planted.tree"
    recordings >"$work/planted.sum"
    eval "set -- $checkArgs"
    expect 1 "$finding" "$dcfcard" check "$@"
    cardTree | cmp -s - "$work/planted.tree" || fail "$row: check changed the card"
    eval "set -- $repairArgs"
    expect 1 "$refusal" "$dcfcard" repair "$@"
    cardTree | cmp -s - "$work/planted.tree" || fail "$row: a refused repair changed the card"
    eval "$remedy"
    eval "set -- $bootArgs"
    expect 0 '^the card mounts$' "$dcfcard" repair "$@"
    expect 0 '^check: clean \(' "$dcfcard" check "$@"
    recordings | cmp -s - "$work/planted.sum" || fail "$row: a recording was lost"
done <<'EOF'
lost format-free marker, no slot left|--format-free Normal --slot-size Normal:A:1M,Normal:B:1M --share Normal:50|takeAllSlots; rm /mnt/mmc/Normal/.kaldo.formatfree||^missing layout: Normal has neither \.kaldo\.format nor \.kaldo\.formatfree; remedy: dcfcard repair --config FILE, the recorder.s configuration: the card does not show the mode of Normal$||^  Normal lost its marker, and holds no slot file and no sub folder to show its mode$|:|--config "$work/ff.conf"
the format-free marker on a plain card||recordPlain; mv /mnt/mmc/Normal/.kaldo.format /mnt/mmc/Normal/.kaldo.formatfree|--config "$work/plain.conf"|^wrong mode: Normal carries the marker of the format-free mode \(\.kaldo\.formatfree\) while the recorder.s configuration calls it plain: the recorder.s mount refuses the card; remedy: |--config "$work/plain.conf"|^  Normal carries the marker of the format-free mode|mv /mnt/mmc/Normal/.kaldo.formatfree /mnt/mmc/Normal/.kaldo.format|--config "$work/plain.conf"
the plain marker on a format-free card|--format-free Normal --slot-size Normal:A:1M,Normal:B:1M --share Normal:50|mv /mnt/mmc/Normal/.kaldo.formatfree /mnt/mmc/Normal/.kaldo.format||^wrong mode: Normal carries the plain marker \.kaldo\.format beside slot files|--config "$work/ff.conf"|^  Normal carries the marker of the plain mode|mv /mnt/mmc/Normal/.kaldo.format /mnt/mmc/Normal/.kaldo.formatfree|--config "$work/ff.conf"
a sub folder the recorder does not keep|--sub-files Normal,Event|recordPlain|--config "$work/plain.conf"|^wrong mode: Normal/\.s_A is the sub folder of a camera that the recorder.s configuration gives no sub files: its sub files are not catalogued; remedy: |--config "$work/plain.conf"|^  Normal/\.s_A is the sub folder|rmdir /mnt/mmc/*/.s_?|--config "$work/plain.conf"
a file where a folder belongs||recordPlain; rmdir /mnt/mmc/Photo/B; echo kept >/mnt/mmc/Photo/B||^missing layout: Photo/B is a file where a folder belongs, so the card does not mount; remedy: look into it and move it off the card, then dcfcard repair$||^Can.t Repair \[/mnt/mmc/Photo/B\]: not a folder$|mv /mnt/mmc/Photo/B "$work/Photo-B"|--config "$work/plain.conf"
EOF
# The same finding for scripts: its kind, path, text and remedy.
freshCard && rmdir /mnt/mmc/Photo/B && echo kept >/mnt/mmc/Photo/B
expect 1 '"kind": "missing layout", "path": "/mnt/mmc/Photo/B", "text": "Photo/B is a file where a folder belongs' \
    "$dcfcard" check --json
expect 2 '^dcfcard ls: the card does not mount: Photo/B is a file where a folder belongs, so the card does not mount$' \
    "$dcfcard" ls

echo "$passes passed, $failures failed (inside the namespace)"
[ "$failures" -eq 0 ]
