#!/usr/bin/env bash
# The report page as a user sees it: a short drive writes it, Debian's chromium renders it
# headless, and the picture must be drawn and the page must carry the numbers of the text report.
#   report_page_test.sh DCFCARD PNG_STATS
set -uo pipefail
dcfcard=$1
pngStats=$2
chromium=$(command -v chromium || true)
if [ -z "$chromium" ]; then
    echo "chromium is not installed (scripts/packages/tool.txt): cannot render the page"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

"$dcfcard" simulate --sandbox 256M --hours 1 --events 3 --parking 20 --bitrate A:4M,B:2M \
    --report "$work/page.html" >"$work/report.txt" || fail "simulate exited $?"

# No network and nothing of the machine's own: a fresh profile, every fetch and update off.
browser=("$chromium" --headless --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --disable-quic --user-data-dir="$work/profile")
[ "$(id -u)" -eq 0 ] && browser+=(--no-sandbox)
"${browser[@]}" --window-size=1050,1500 --screenshot="$work/page.png" "file://$work/page.html" \
    >"$work/chromium.log" 2>&1 || { cat "$work/chromium.log"; fail "chromium --screenshot failed"; }
"${browser[@]}" --dump-dom "file://$work/page.html" >"$work/dom.html" 2>>"$work/chromium.log" ||
    fail "chromium --dump-dom failed"

# Drawn, not blank: a good share of the pixels inked, in the colours of several charts.
read -r width height inked colours < <("$pngStats" "$work/page.png")
echo "screenshot ${width}x${height}: $inked pixels not white, $colours colours"
[ "${width:-0}" -eq 1050 ] && [ "${height:-0}" -eq 1500 ] || fail "screenshot is ${width}x${height}"
[ "${inked:-0}" -gt $((width * height / 50)) ] || fail "only $inked pixels are drawn"
[ "${colours:-0}" -gt 20 ] || fail "only $colours colours: the charts are missing"
[ "$(grep -c '<svg' "$work/dom.html")" -ge 3 ] || fail "the page has fewer than three charts"
grep -Eq '<(script|link|img|iframe)|(src|href)=' "$work/page.html" && fail "the page fetches something"

# Every row of the text report, and every call of its latency table, as the browser shows it.
rows=0
while IFS= read -r line; do
    label=$(sed -E 's/^  (.{22}) .*/\1/; s/ +$//' <<<"$line")
    value=$(sed -E 's/^  .{22} //' <<<"$line")
    rows=$((rows + 1))
    grep -qF "<td class=\"label\">$label</td><td class=\"value\">$value</td>" "$work/dom.html" ||
        fail "the page does not show \"$label: $value\""
done < <(sed -n '2,/^$/p' "$work/report.txt" | grep -E '^  [a-z]')
calls=0
while read -r name count median p99 max; do
    calls=$((calls + 1))
    grep -qF "<td>$name</td><td class=\"n\">$count</td><td class=\"n\">$median</td><td class=\"n\">$p99</td><td class=\"n\">$max</td>" \
        "$work/dom.html" || fail "the latency of $name differs on the page"
done < <(grep -E '^  (DCF_|Gps)' "$work/report.txt")
[ "$rows" -ge 9 ] && [ "$calls" -ge 15 ] || fail "compared only $rows rows and $calls calls"
grep -q 'check: clean' "$work/dom.html" || fail "the page does not say the check was clean"

# The layout as the browser makes it, read by a probe added to a copy of the page (the page
# itself carries no script): no two labels' boxes overlap, counts are drawn as steps, the
# latency axis is labelled. A second drive crowds its events and loses some for want of room:
# they get a mark of their own, and the problems stand before the report's rows.
probe='<script>
const texts = [...document.querySelectorAll("svg text")]
  .map(t => ({text: t.textContent, box: t.getBoundingClientRect()}))
  .filter(t => t.box.width > 0);
const overlaps = [];
for (let i = 0; i < texts.length; ++i)
  for (let j = i + 1; j < texts.length; ++j) {
    const a = texts[i].box, b = texts[j].box;
    if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)
      overlaps.push(texts[i].text + " over " + texts[j].text);
  }
let slopes = 0;
for (const line of document.querySelectorAll("polyline.steps")) {
  const p = line.points;
  for (let i = 1; i < p.numberOfItems; ++i)
    if (p.getItem(i).x !== p.getItem(i - 1).x && p.getItem(i).y !== p.getItem(i - 1).y) ++slopes;
}
const order = document.querySelector("#findings") &&
  (document.querySelector("#findings").compareDocumentPosition(document.querySelector("#summary")) &
   Node.DOCUMENT_POSITION_FOLLOWING) ? "findings-first" : "no-findings-first";
const pre = document.createElement("pre");
pre.id = "probe";
pre.textContent = "labels=" + texts.length + " overlaps=" + overlaps.length + " slopes=" + slopes +
  " axis=" + document.querySelectorAll(".latency-axis text").length +
  " events=" + document.querySelectorAll("line.event").length +
  " lost=" + document.querySelectorAll("line.lost-event").length + " " + order +
  " [" + overlaps.slice(0, 5).join("; ") + "]";
document.body.appendChild(pre);
</script>'
probe() {
    # After the end of the page the parser still puts it into the body.
    { cat "$1" && echo "$probe"; } >"$work/probe.html"
    "${browser[@]}" --window-size=1050,1500 --dump-dom "file://$work/probe.html" 2>>"$work/chromium.log" |
        sed -n 's/.*<pre id="probe">\([^<]*\)<\/pre>.*/\1/p'
}
layout=$(probe "$work/page.html")
echo "page: $layout"
grep -Eq '^labels=[1-9][0-9]* overlaps=0 slopes=0 axis=[2-9][0-9]* events=9 lost=0 ' <<<"$layout" ||
    fail "the page's layout: $layout"
"$dcfcard" simulate --sandbox 96M --hours 0.5 --events 25 --parking 0 --bitrate A:8M,B:2M \
    --report "$work/crowded.html" >"$work/crowded.txt"
[ $? -eq 1 ] || fail "the crowded drive did not fail for its lost events"
layout=$(probe "$work/crowded.html")
echo "crowded page: $layout"
grep -Eq '^labels=[1-9][0-9]* overlaps=0 slopes=0 axis=[2-9][0-9]* events=[1-9][0-9]* lost=[1-9][0-9]* findings-first ' \
    <<<"$layout" || fail "the crowded page's layout: $layout"
echo "$rows report rows and $calls latency rows match; $failures failed"
[ "$failures" -eq 0 ]
