# Holds the card that a cut left to the journal written before the cut (tests/powercut/run).
# Input: first the journal of every boot of the chain up to the cut ("J ..." lines), then the
# check of the next boot ("K ..." lines) with what the file system's check changed before it
# ("S ..." lines, on a boot with that check), then what the check without changes found on the
# card as the cut left it (fsck.fat -n, fsck.exfat -n). Output: one line
#   CUT mount=M lost=N torn=N unmoved=N doubled=N damaged=N invariants=N unowned=N pool=N
#       unkept=N tracks=N stale=N stalegps=N aliases=N drift=N checkfiles=N phase=P fsck=R
#       fsckcs=T fsckfiles=N fscksynced=N fsckunfinished=N fsckdeleted=N fsckother=N reclaimed=N
# followed by a "FINDING ..." line for each finding and a "FSCK ..." line for each file that the
# check named. phase is the tag of the journal's last line before the cut: c clip being recorded,
# C clip synced, m move under way, M moved, d deletion. tracks counts the tracks without a video
# that belong to the clip the cut broke off (being recorded or deleted). checkfiles counts the files that a check
# left at the card's root (FSCK0000.REC, ...), which nothing owns but which are not unowned:
# they hold what the check salvaged. fsck is the check's exit status (- without a check), fsckcs
# its time in hundredths of a second; fsckfiles counts the files it named, by whose they are: a
# clip that was synced, the clip that the cut left unfinished, a clip that was being deleted, or
# anything else (slot files, ...); reclaimed counts the clusters it freed. unkept counts the
# recordings journalled protected ("P") that the card no longer holds protected under their name;
# stale the entries whose clusters the FAT (exFAT's bitmap) marks free as the cut left the card
# (stalegps those in the GPS folder); aliases the files that nothing owns left under an 8.3
# alias (NAME~N.MP4), whose long name did not reach the card; drift the slots plus recordings per
# camera that are more or fewer than the format made.
#
# A clip pair journalled "C" must be on the card under its Normal name, once per camera and whole;
# "M" under its Event name only; between "m" and "M" under exactly one of the two; after "d" at
# most once. A pair found in Normal after "M" counts as unmoved, one found nowhere as lost; one
# found nowhere after "m" as torn: the cut fell inside the window of its move in which FAT may
# have written the old folder's block without the new one's.
# Journal lines other than these relax nothing.

function eventName(name) {
  sub(/^REC/, "SOS", name)
  return name
}
function normalName(name) {
  sub(/^SOS/, "REC", name)
  return name
}
function finding(what) {
  findings[++nfindings] = what
}
# The time and number that a clip's files share, whatever their folder, prefix and extension
# (mawk knows no interval expressions).
function stemOf(text) {
  return match(text, /[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9]-[0-9]+/) \
    ? substr(text, RSTART, RLENGTH) : ""
}
# Whose file the check named in its line text (fsck.fat starts a line with the path, fsck.exfat
# with "ERROR: " and the path): by the stem of the journalled clip pairs.
function fsckNamed(text, path, stem, whose, s) {
  path = text
  sub(/^ERROR: /, "", path)
  if (path !~ /^\/./ || path ~ /^\/dev\//) return
  sub(/[:, ].*$/, "", path)
  if (path in named) return
  named[path] = 1
  stem = stemOf(path)
  whose = "other"
  if (stem != "" && (stem in stemState)) {
    s = stemState[stem]
    whose = s == "c" ? "unfinished" : s == "d" ? "deleted" : "synced"
  }
  ++fsckWhose[whose]
  checked[++nchecked] = whose " " path
}

FILENAME == ARGV[3] {
  # fsck.fat names the file on one line and says on the next that its chain holds a free
  # cluster; fsck.exfat says it in one line with the path
  if ($0 ~ /Contains a free cluster/) {
    ++stale
    if (lastPath ~ /\/GPSdata\//) ++staleGps
  } else if ($0 ~ /cluster [^ ]* is marked as free/) {
    ++stale
    if ($0 ~ /\/GPSdata\//) ++staleGps
  }
  lastPath = $0
  next
}
FNR == NR {
  if ($1 != "J") next
  phase = $2
  if ($2 == "c") stemState[stemOf($3)] = "c"
  if ($2 == "C") stemState[stemOf($3)] = "C"
  if ($2 == "d") stemState[stemOf($3)] = "d"
  if ($2 == "W") stemState[stemOf($3)] = "c"
  if ($2 == "P") kept[$3] = 1
  if ($2 == "d") delete kept[$3]
  if ($2 == "F") {
    formatted = 1
    poolSize[0] = $3
    poolSize[1] = $4
  } else if ($2 == "C") {
    state[$3] = "C"
    current[$3] = $3
    mainBytes[$3, 0] = $4
    mainBytes[$3, 1] = $5
    subBytes[$3, 0] = $6
    subBytes[$3, 1] = $7
  } else if ($2 == "m") {
    if ($3 in state) state[$3] = "m"
  } else if ($2 == "M") {
    if ($3 in state) {
      state[$3] = "M"
      current[$4] = $3
    }
  } else if ($2 == "d") {
    # A pair whose move a cut interrupted is deleted under the name the next mount found.
    if ($3 in current) state[current[$3]] = "d"
    else if ((normalName($3)) in state) state[normalName($3)] = "d"
  }
  next
}

$1 == "K" && $2 == "MOUNT" { mount = $3 }
$1 == "K" && $2 == "END" { ended = 1 }
$1 == "K" && $2 == "REC" {
  seen[$3, $4, $5] = 1
  size[$3, $4, $5] = $6
  subSize[$3, $4, $5] = $7
  protectedOnCard[$3, $4, $5] = $8
}
$1 == "K" && $2 == "DOUBLE" { ++doubled; finding($0) }
$1 == "K" && $2 == "INV" { ++invariants; finding($0) }
# A track of the clip that the cut left unfinished, or of one whose deletion it caught: the mount
# leaves it for the repair on a card that a cut may have left inconsistent, so it is counted
# apart; a track of any other clip is unowned.
$1 == "K" && $2 == "UNOWNED" {
  s = stemState[stemOf($3)]
  if ($3 ~ /\/GPSdata\/[^\/]*\.TXT$/ && (s == "c" || s == "d")) {
    ++leftTracks
    finding($0 " (a track of what the cut broke off)")
  } else {
    ++unowned
    if ($3 ~ /~[^\/]*\.[Mm][Pp]4$/) ++aliases
    finding($0)
  }
}
$1 == "K" && $2 == "CHECKFILE" { ++checkFiles; finding($0) }
$1 == "S" && $2 == "FSCK" { fsck = $3; fsckTime = $4 }
$1 == "S" && $2 != "FSCK" { fsckNamed(substr($0, 3)) }
$1 == "S" && $2 == "Reclaimed" { reclaimed += $3 }
$1 == "K" && $2 == "POOL" {
  if (formatted && $5 != poolSize[$4]) {
    ++pool
    drift += $5 > poolSize[$4] ? $5 - poolSize[$4] : poolSize[$4] - $5
    finding($0 " of " poolSize[$4])
  }
}

END {
  if (!ended || mount != 0) { mountFailed = 1; finding("mount " (ended ? mount : "did not finish")) }
  for (clip in kept) {
    for (cam = 0; cam <= 1; ++cam) {
      if (mountFailed || protectedOnCard[0, cam, clip] == 1) continue
      ++unkept
      finding("unkept " clip " camera " cam ": protected before the cut, " \
              ((0 SUBSEP cam SUBSEP clip) in seen ? "not protected" : "not on the card") " after it")
    }
  }
  for (clip in state) {
    s = state[clip]
    moved = eventName(clip)
    for (cam = 0; cam <= 1; ++cam) {
      inNormal = (0 SUBSEP cam SUBSEP clip) in seen
      inEvent = (1 SUBSEP cam SUBSEP moved) in seen
      if (inNormal && inEvent) continue  # counted from the check's DOUBLE line
      if (s == "d" || mountFailed) continue
      if (s == "M" && inNormal) {
        ++unmoved
        finding("unmoved " clip " camera " cam ": moved before the cut, in Normal after it")
        continue
      }
      if (s == "m" && !inNormal && !inEvent) {
        ++torn
        finding("torn " clip " camera " cam ": under neither name after a cut inside its move")
        continue
      }
      if (s == "C" && !inNormal || s == "M" && !inEvent) {
        ++lost
        finding("lost " clip " camera " cam " (" s ")")
        continue
      }
      db = inNormal ? 0 : 1
      name = inNormal ? clip : moved
      if (size[db, cam, name] != mainBytes[clip, cam] ||
          subBytes[clip, cam] > 0 && subSize[db, cam, name] != subBytes[clip, cam]) {
        ++damaged
        finding("damaged " name " camera " cam ": " size[db, cam, name] "/" subSize[db, cam, name] \
                " bytes, journalled " mainBytes[clip, cam] "/" subBytes[clip, cam])
      }
    }
  }
  printf "CUT mount=%d lost=%d torn=%d unmoved=%d doubled=%d damaged=%d invariants=%d unowned=%d pool=%d unkept=%d tracks=%d stale=%d stalegps=%d aliases=%d drift=%d checkfiles=%d phase=%s",
         mountFailed, lost, torn, unmoved, doubled, damaged, invariants, unowned, pool, unkept,
         leftTracks, stale, staleGps, aliases, drift, checkFiles, phase == "" ? "-" : phase
  printf " fsck=%s fsckcs=%d fsckfiles=%d fscksynced=%d fsckunfinished=%d fsckdeleted=%d fsckother=%d reclaimed=%d\n",
         fsck == "" ? "-" : fsck, fsckTime, nchecked, fsckWhose["synced"], fsckWhose["unfinished"],
         fsckWhose["deleted"], fsckWhose["other"], reclaimed
  for (i = 1; i <= nfindings; ++i) print "FINDING " findings[i]
  for (i = 1; i <= nchecked; ++i) print "FSCK " checked[i]
}
