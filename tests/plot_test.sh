#!/usr/bin/env bash
# plot.sh on the files of a real short run: every image is a valid PNG and
# SVG of the plot size, the SVG carries the axis labels converted from
# Shift_JIS and one series per column, several logs give a comparison, and a
# log with missing or malformed plot lines still plots, with warnings, and a
# table over another input range is drawn over that range; --lang en gives
# English axis labels.
# Also hostile files (backquotes, quotes and control characters in the plot
# lines, a header value, the file and folder names): nothing runs, the plots
# are drawn; compare_rules.sh in such a folder too. Exits 77 (skipped) when
# gnuplot is not installed.
# Usage: plot_test.sh FFNN_EXE PLOT_SH WORK_DIR
set -euo pipefail
ffnn=$1 plot=$2 work=$3
# The rules' names in the titles come from this program's --list-settings.
export FFNN=$ffnn
command -v gnuplot >/dev/null || { echo "gnuplot not installed: skipped"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
cd "$work"
echo 0 | "$ffnn" >console.txt
base=output/FFNN_F_type0_1-10-1_xx
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# check_png FILE: PNG signature, then an IHDR chunk of 800 x 600 pixels.
check_png() {
  local head
  head=$(head -c 24 "$1" | od -An -v -tx1 | tr -d ' \n')
  [[ ${head:0:16} == 89504e470d0a1a0a ]] || { fail "$1: no PNG signature"; return; }
  [[ ${head:24:8} == 49484452 ]] || fail "$1: no IHDR chunk first"
  (( 16#${head:32:8} == 800 && 16#${head:40:8} == 600 )) ||
    fail "$1: $((16#${head:32:8})) x $((16#${head:40:8})) pixels, expected 800 x 600"
}
# check_svg FILE SERIES LABEL...: a complete 800 x 600 SVG document with
# SERIES plotted series and every LABEL as text.
check_svg() {
  local file=$1 series=$2 found label
  shift 2
  grep -q '<svg' "$file" && grep -q 'width="800" height="600"' "$file" && tail -n 3 "$file" | grep -q '</svg>' ||
    fail "$file: not a complete 800 x 600 SVG document"
  if command -v python3 >/dev/null; then
    python3 -c 'import sys, xml.etree.ElementTree as t; t.parse(sys.argv[1])' "$file" 2>/dev/null ||
      fail "$file: not well-formed XML"
  fi
  found=$(grep -c '<g id="gnuplot_plot_[0-9]*"' "$file" || true)
  ((found == series)) || fail "$file: $found series, expected $series"
  for label in "$@"; do grep -qF ">$label<" "$file" || fail "$file: no text '$label'"; done
}

# The run's own files, with a second log for the comparison.
cp "${base}_epoch.txt" output/second_epoch.txt
"$plot" -o output/compare "$base.txt" "${base}_epoch.txt" output/second_epoch.txt "${base}_weight.txt" \
  >plot.out 2>plot.err || fail "plot.sh failed: $(cat plot.err)"
grep -v 'weight file' plot.err && fail "warnings for the program's own files"
for image in "$base" "${base}_epoch" output/second_epoch output/compare; do
  [[ -s $image.png && -s $image.svg ]] || { fail "$image.png/.svg not written"; continue; }
  check_png "$image.png"
done
check_svg "${base}_epoch.svg" 5 "エポック" "損失値" "rank 0 (best)" "rank 4"
check_svg "$base.svg" 2 "x" "f(x)" "output"
check_svg output/compare.svg 2 "エポック" "損失値"
# --lang en: English axis labels for the epoch log, the table's own ASCII ones.
mkdir -p english && cp "${base}_epoch.txt" "$base.txt" english/
"$plot" --lang en english/*_epoch.txt english/FFNN_F_type0_1-10-1_xx.txt >english.out 2>english.err ||
  fail "plot.sh --lang en failed: $(cat english.err)"
check_svg english/FFNN_F_type0_1-10-1_xx_epoch.svg 5 "epoch" "mean loss" "rank 0 (best)"
check_svg english/FFNN_F_type0_1-10-1_xx.svg 2 "x" "f(x)"
grep -qF "エポック" english/FFNN_F_type0_1-10-1_xx_epoch.svg && fail "--lang en kept the Japanese label"
"$plot" --lang fr english/*_epoch.txt >/dev/null 2>english.err && fail "--lang fr accepted"
grep -qF -- "--lang takes ja or en" english.err || fail "--lang fr: $(cat english.err)"
# Titles carry the run's settings.
grep -qF '1-10-1, rule 0 (plain), batch 100, eta 0.01, mu 0.5, rho 0.7, lambda 0, seed 42' "${base}_epoch.svg" ||
  fail "epoch plot title lacks the run's settings"

# A log without its "#xrange:" and "#y:" lines and with a malformed marker switch.
sed -e '/^#xrange:/d' -e '/^#y:/d' -e 's/^#showMarkers:.*/#showMarkers: true maybe/' "${base}_epoch.txt" >output/broken_epoch.txt
"$plot" output/broken_epoch.txt >broken.out 2>broken.err || fail "plot.sh failed on the broken log: $(cat broken.err)"
for words in "#xrange:" "#y:" "'maybe'" "2 switches for 5 series"; do
  grep -qF -- "$words" broken.err || fail "no warning about $words: $(cat broken.err)"
done
if [[ -s output/broken_epoch.png && -s output/broken_epoch.svg ]]; then
  check_png output/broken_epoch.png
  check_svg output/broken_epoch.svg 5 "エポック" "y"
else
  fail "broken log not plotted"
fi

# A run over another input range: the table's x axis follows the header's
# x_min and x_max lines, not its fixed "#xrange:0 1 0.1".
echo 0 | "$ffnn" --x-min -1 --x-max 2 --output other_range >/dev/null 2>&1 || fail "the run over [-1, 2] failed"
"$plot" "other_range/$(basename "$base").txt" >range.out 2>range.err || fail "plot.sh failed: $(cat range.err)"
for tic in -1 -0.7 2; do
  grep -qF ">$tic<" "other_range/$(basename "$base").svg" || fail "the table over [-1, 2] has no x tic $tic"
done

# Hostile files: plot lines, header values and names that would run a
# command if any of their text reached gnuplot as code. Nothing runs, the
# plots are drawn, the lines that are not of their kind are refused with a warning.
for folder in "x'; system('touch owned'); print '" "eta's sweep"; do
  mkdir -p "$folder"
  hostile="$folder/n\`touch owned\`'.txt"
  iconv -f CP932 -t UTF-8 "${base}_epoch.txt" |
    sed -e 's/^#x:.*/#x:`touch owned` and '"'"'quotes'"'"'/' \
      -e 's/^#y:.*/#y:'$'\x1b''[31mred/' \
      -e 's/^##eta：.*/##eta：`touch owned`/' \
      -e 's/^#xrange:.*/#xrange:0 1'"'"'; system("touch owned"); 0.1/' | iconv -f UTF-8 -t CP932 >"$hostile"
  cp "$base.txt" "$folder/table\`touch owned\`.txt"
  "$plot" -o "$folder/compare'\`touch owned\`" "$hostile" "$folder/table\`touch owned\`.txt" "${base}_epoch.txt" \
    >hostile.out 2>hostile.err || fail "plot.sh failed on the hostile files in $folder: $(cat hostile.err)"
  for image in "${hostile%.txt}" "$folder/table\`touch owned\`" "$folder/compare'\`touch owned\`"; do
    if [[ -s $image.png && -s $image.svg ]]; then
      check_png "$image.png"
    else
      fail "$image.png/.svg not drawn"
    fi
  done
  [[ -s ${hostile%.txt}.svg ]] && check_svg "${hostile%.txt}.svg" 5 "\`touch owned\` and 'quotes'" "y"
  for words in "'##eta：' holds '\`touch owned\`', not a number" "'#y:' axis label with a control character" \
    "malformed '#xrange:"; do
    grep -qF -- "$words" hostile.err || fail "no warning about $words: $(cat hostile.err)"
  done
done
# A formula and a data target are in the title as text, a long one cut; a
# target text that would be gnuplot code stays text.
echo 0 | "$ffnn" --target "formula:(x - 0.5) * 4 * (x - 0.5) + sin(3 * x) / (1 + x^2)" --delta-iterations 5 \
  --output formula >/dev/null 2>&1 || fail "the run on a formula failed"
formula_log=formula/$(basename "$base")_epoch.txt
for hostile_target in "1 data:/some/folder/p'\`touch owned\`.txt" "2 formula:x'); system('touch owned'); print('"; do
  iconv -f CP932 -t UTF-8 "$formula_log" | sed -e "s|^##target：.*|##target：${hostile_target#* }|" |
    iconv -f UTF-8 -t CP932 >"formula/hostile_${hostile_target%% *}_epoch.txt"
done
for log in "$formula_log" formula/hostile_1_epoch.txt formula/hostile_2_epoch.txt; do
  "$plot" "$log" >formula.out 2>formula.err || fail "plot.sh failed: $(cat formula.err)"
  [[ -s formula.err ]] && fail "warnings for the target of $log: $(cat formula.err)"
done
grep -qF 'formula:(x - 0.5) * 4 * (x - 0.5) + s..., 1-10-1, rule 0 (plain)' "${formula_log%.txt}.svg" ||
  fail "the formula's plot title lacks the formula, cut to 40 characters"
grep -qF "data:p'\`touch owned\`.txt, 1-10-1" formula/hostile_1_epoch.svg || fail "the data file's name is not in the title"
grep -qF "formula:x'); system('touch owned'); p..., 1-10-1" formula/hostile_2_epoch.svg ||
  fail "the hostile formula is not in the title as text"

# compare_rules.sh into such a folder: the sweep of every rule the program
# lists, its plots, and plot.sh's of each rule's first seed.
rules_out="rules x'; system('touch owned'); print '"
DELTA_ITERATIONS=5 SEEDS=1-1 JOBS=2 PROGRAM=$ffnn "$(dirname "$plot")/compare_rules.sh" "$rules_out" \
  >rules.out 2>rules.err || fail "compare_rules.sh failed: $(tail -n 3 rules.err)"
grep -qF "| rule=3 | 1 | 0 | 0 |" rules.out || fail "compare_rules.sh printed no row for rule 3: $(cat rules.out)"
for image in plots/best_loss plots/epoch_loss plots/seed-1_compare "runs/rule=2/seed-1/output/FFNN_F_type2_1-10-1_xx_epoch"; do
  [[ -s $rules_out/$image.png && -s $rules_out/$image.svg ]] || fail "compare_rules.sh drew no $image"
done
owned=$(find . -name 'owned*')
[[ -z $owned ]] || fail "a command of a hostile file ran: $owned"

# Links: an image's name that is a link is replaced, not written through;
# with --within DIR a folder below DIR that is a link is refused, not
# followed; no file outside changes.
mkdir -p links/inside victim/outside
echo victim >victim/file
cp "${base}_epoch.txt" links/inside/run_epoch.txt
cp "${base}_epoch.txt" victim/outside/run_epoch.txt
ln -s ../../victim/file links/inside/run_epoch.png
ln -s ../victim/outside links/away
"$plot" --within links links/inside/run_epoch.txt >links.out 2>links.err || fail "plot.sh failed: $(cat links.err)"
[[ ! -L links/inside/run_epoch.png && -s links/inside/run_epoch.png ]] || fail "the link at an image's name stayed"
status=0
"$plot" --within links links/away/run_epoch.txt >links.out 2>links.err || status=$?
((status == 1)) || fail "a link below --within was followed (status $status)"
grep -qF "a symbolic link" links.err || fail "no message for the link: $(cat links.err)"
[[ $(cat victim/file) == victim && ! -e victim/outside/run_epoch.png ]] || fail "a file outside changed"
# A FIFO and a device are not read.
mkfifo links/fifo.txt
for input in links/fifo.txt /dev/zero; do
  status=0
  timeout 60 "$plot" "$input" >/dev/null 2>links.err || status=$?
  ((status == 1)) && grep -qF "cannot read it" links.err || fail "$input: status $status: $(cat links.err)"
done

# Files it cannot plot are refused.
status=0
"$plot" output/none.txt 2>/dev/null || status=$?
((status != 0)) || fail "a missing file was accepted"

((failures == 0)) && echo "plot checks passed"
exit $((failures > 0))
