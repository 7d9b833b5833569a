#!/usr/bin/env bash
# plot.sh: renders the experiment's output files as PNG and SVG images with
# gnuplot, each image next to its file (same name, .png and .svg for .txt).
#
#   tools/plot.sh [-o COMPARISON_BASE] [--lang ja|en] [--within DIR] FILE...
#
# --lang en draws English axis labels ("epoch", "mean loss") in place of the
# files' Japanese ones ("エポック", "損失値"); other labels, which are ASCII
# ("x", "f(x)"), stay as the file has them. The titles are English either way.
# --within DIR: every image must lie below DIR and is written there without
# following a link below DIR (a tool's folder that may hold links someone
# else put there). -h or --help prints this text.
# FILE is an epoch loss log (epoch + five losses per line) or a function table
# (x, f(x), output per line); weight files are skipped. Each plot follows the
# file's own plot lines: "#x:" and "#y:" (axis labels, Shift_JIS), "#showLines:"
# and "#showMarkers:" (one switch per series), "#set logscale y" and
# "#xrange:START END STEP" (a function table's range from its header's
# "##x_min："/"##x_max：" lines when it has them). Its title holds the run's
# settings from the parameter header. A missing or malformed plot line gives
# a warning on standard error and a default (epoch logs: logarithmic y,
# markers; function tables: lines; axis range from the data).
#
# Two or more epoch logs also give one comparison plot of each run's best
# loss per stage, written to COMPARISON_BASE.png/.svg (default: the first
# log's directory + /FFNN_compare_epoch).
#
# No text of a file and no path becomes gnuplot code: gnuplot reads the
# data from copies of the files under names of its own and draws into a
# scratch folder (the images are then published beside the files, each
# written whole under a temporary name of its own, created without
# following a link, and renamed); labels and
# titles go in as single-quoted gnuplot strings with ' doubled, through the
# one quoting function of tools/ffnnlab/gnuplot.py, which also writes the
# numbers back after parsing them. A label with a control character, or a
# header value that is not of its kind (a number, a structure), is left
# out with a warning. A formula or data target is in the title as text only
# (a data file by its name), cut to 40 characters.
#
# The rules' names in the titles come from the program's --list-settings:
# FFNN names the program (default: build/release/ffnn of the source tree,
# else ffnn on the PATH); without one the titles give the rule's number only.
#
# Needs gnuplot (Debian gnuplot-nox), iconv, python3 and a font with
# Japanese glyphs (fonts-ipafont-gothic; PLOT_FONT chooses another).
set -euo pipefail

font=${PLOT_FONT:-IPAGothic}
width=800
height=600
comparison_base=
program=$(basename "$0")

warn() { echo "$program: warning: $*" >&2; }
die() { echo "$program: $*" >&2; exit 1; }

lang=ja
within=
usage="usage: $program [-o COMPARISON_BASE] [--lang ja|en] [--within DIR] FILE... (--help explains)"
while (($# > 0)); do
  case $1 in
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -o) (($# > 1)) || die "$usage"; comparison_base=$2; shift 2 ;;
    -o?*) comparison_base=${1#-o}; shift ;;
    --lang) (($# > 1)) || die "$usage"; lang=$2; shift 2 ;;
    --lang=*) lang=${1#--lang=}; shift ;;
    --within) (($# > 1)) || die "$usage"; within=$2; shift 2 ;;
    --within=*) within=${1#--within=}; shift ;;
    --) shift; break ;;
    -?*) die "unknown option '${1//[[:cntrl:]]/?}'; $usage" ;;
    *) break ;;
  esac
done
[[ $lang == ja || $lang == en ]] || die "--lang takes ja or en, not '${lang//[[:cntrl:]]/?}'"
(($# > 0)) || die "$usage"
command -v gnuplot >/dev/null || die "gnuplot not found (Debian: apt-get install gnuplot-nox)"
command -v iconv >/dev/null || die "iconv not found"
command -v python3 >/dev/null || die "python3 not found"
quoter=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ffnnlab/gnuplot.py
publisher=$(dirname "$quoter")/safefs.py

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# rule_names[N]: the name of rule N, from the program's list of its settings.
rule_names=()
ffnn=${FFNN:-$(dirname "$quoter")/../../build/release/ffnn}
[[ -x $ffnn ]] || ffnn=$(command -v ffnn || true)
if [[ -n $ffnn ]]; then
  while IFS=$'\t' read -r value name; do
    [[ $value =~ ^[0-9]+$ && $name =~ ^[A-Za-z0-9_-]+$ ]] && rule_names[value]=$name
  done < <("$ffnn" --list-settings 2>/dev/null | python3 -I -B -c '
import json, sys
for row in json.load(sys.stdin):
    if row.get("name") == "rule":
        for choice in row.get("choices", []):
            print(str(choice["value"]) + "\t" + str(choice["name"]))' 2>/dev/null || true)
fi

# The quoting function answers over two pipes, one process for the whole run.
mkfifo "$tmp/quote.in" "$tmp/quote.out"
python3 -I -B "$quoter" serve <"$tmp/quote.in" >"$tmp/quote.out" &
exec 7>"$tmp/quote.in" 8<"$tmp/quote.out"
trap 'exec 7>&- 8<&-; wait; rm -rf "$tmp"' EXIT

# ask KIND TEXT: the quoting function's answer (status 1 and nothing printed
# when it refuses TEXT).
ask() {
  local reply
  printf '%s\0%s\0' "$1" "$2" >&7
  IFS= read -r -d '' reply <&8 || die "the quoting function of $quoter stopped"
  [[ $reply == +* ]] || return 1
  printf '%s' "${reply:1}"
}
# gp_quote TEXT: TEXT as a single-quoted gnuplot string (status 1 when it holds a control character).
gp_quote() { ask quote "$1"; }
# gp_shown TEXT: the same for text that is only shown, control characters as '?'.
gp_shown() { ask shown "$1"; }
# gp_numbers TEXT...: each TEXT as the number it is, one a line (status 1 when one is not).
gp_numbers() {
  local text
  for text; do ask number "$text" || return 1; echo; done
}

# header_value UTF8_FILE LABEL: the text after "##LABEL：" in the header.
header_value() { sed -n "s/^##$2：//p" "$1" | head -n 1; }

# plot_value UTF8_FILE KEY: the text after "#KEY" on its first plot line, or
# nothing (and status 1) when there is no such line.
plot_value() {
  local line
  line=$(grep -m 1 -- "^#$2" "$1") || return 1
  printf '%s' "${line#"#$2"}"
}

# header_checked UTF8_FILE LABEL KIND NAME: the header value of LABEL when it
# is of its KIND (number, count, structure, name), else nothing (with a warning
# when there is a value).
header_checked() {
  local value pattern
  value=$(header_value "$1" "$2")
  [[ -n $value ]] || return 0
  case $3 in
    number) pattern='^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$' ;;
    count) pattern='^[0-9]+$' ;;
    structure) pattern='^[0-9]+(-[0-9]+)+$' ;;
    name) pattern='^[A-Za-z][A-Za-z0-9_-]*$' ;;
    program) pattern='^[A-Za-z0-9_.+-]+ sha256:[0-9a-f]{64}$' ;;
  esac
  if [[ $value =~ $pattern ]]; then
    printf '%s' "$value"
  else
    warn "$4: header line '##$2：' holds '${value//[[:cntrl:]]/?}', not a $3; left out of the title"
  fi
}

# The most characters of a target in a title; a longer one is cut, with "...".
target_width=40

# header_target UTF8_FILE NAME: the header's target as a title shows it: a
# built-in name as it is, "formula:EXPR" and "data:" with the data file's
# name (not its folder), each cut to target_width characters; nothing for
# none (a warning for a target of another form). Only ever shown: it reaches
# gnuplot inside a quoted string (gp_shown), never as code.
header_target() {
  local value LC_ALL=C.UTF-8
  value=$(header_value "$1" "target")
  [[ -n $value ]] || return 0
  if [[ $value =~ ^[A-Za-z][A-Za-z0-9_-]*$ ]]; then
    printf '%s' "$value"
    return
  fi
  case $value in
    formula:?*) ;;
    data:?*) value="data:${value##*/}" ;;
    *) warn "$2: header line '##target：' holds '${value//[[:cntrl:]]/?}', not a target; left out of the title"
       return ;;
  esac
  ((${#value} <= target_width)) || value="${value:0:target_width-3}..."
  printf '%s' "$value"
}

# settings_title UTF8_FILE NAME: "[sine, ]1-10-1, rule 0 (plain), batch 100, ..." from the
# header (the target when the header names one, as it does for one other than the parabola).
settings_title() {
  local file=$1 rule structure text label key word kind value target
  structure=$(header_checked "$file" "ユニット数" structure "$2")
  rule=$(header_checked "$file" "学習法" count "$2")
  if [[ -z $structure || -z $rule ]]; then
    warn "$2: no parameter header; the title shows the file name only"
    return
  fi
  text="$structure, rule $rule"
  [[ -n ${rule_names[rule]:-} ]] && text+=" (${rule_names[rule]})"
  # A rule program (rule 5): its file's stem from the ##rule_program： line.
  if [[ $rule == 5 ]]; then
    value=$(header_checked "$file" "rule_program" program "$2")
    [[ -n $value ]] && text+=" (program ${value%% *})"
  fi
  target=$(header_target "$file" "$2")
  [[ -n $target ]] && text="$target, $text"
  for label in "バッチ数:batch:count" "eta:eta:number" "mu:mu:number" "rho:rho:number" \
    "lambda:lambda:number" "seed:seed:count"; do
    IFS=: read -r key word kind <<<"$label"
    value=$(header_checked "$file" "$key" "$kind" "$2")
    if [[ -n $value ]]; then
      text+=", $word $value"
    elif [[ $key != seed ]]; then
      text+=", $word ?"
    fi
  done
  printf '%s' "$text"
}

# switches UTF8_FILE KEY COUNT DEFAULT NAME: COUNT words true/false from the
# file's "#KEY" line, DEFAULT for each one missing or malformed (with a warning).
switches() {
  local file=$1 key=$2 count=$3 default=$4 name=$5 value words=() out=() i
  if ! value=$(plot_value "$file" "$key"); then
    warn "$name: no '#$key' line; using $default for every series"
  else
    read -r -a words <<<"$value"
    if ((${#words[@]} < count)); then
      warn "$name: '#$key' has ${#words[@]} switches for $count series; using $default for the rest"
    fi
  fi
  for ((i = 0; i < count; i++)); do
    case ${words[i]:-} in
      true | false) out+=("${words[i]}") ;;
      "") out+=("$default") ;;
      *) warn "$name: '#$key' switch '${words[i]}' is neither true nor false; using $default"
         out+=("$default") ;;
    esac
  done
  echo "${out[*]}"
}

# style LINES MARKERS: the gnuplot style of a series, "" when it is hidden.
style() {
  case "$1 $2" in
    "true true") echo "linespoints" ;;
    "true false") echo "lines" ;;
    "false true") echo "points" ;;
    *) echo "" ;;
  esac
}

# label UTF8_FILE KEY NAME DEFAULT: the gnuplot string of the file's "#KEY"
# axis label, DEFAULT (with a warning) when it has none or one that cannot be taken.
label() {
  local value quoted
  if ! value=$(plot_value "$1" "$2") || [[ -z $value ]]; then
    warn "$3: no '#$2' axis label; using '$4'"
  elif [[ $lang == en && ($value == エポック || $value == 損失値) ]]; then
    [[ $value == エポック ]] && printf "'epoch'" || printf "'mean loss'"
    return
  elif quoted=$(gp_quote "$value"); then
    printf '%s' "$quoted"
    return
  else
    warn "$3: '#$2' axis label with a control character refused; using '$4'"
  fi
  printf "'%s'" "$4"
}

# axis_settings UTF8_FILE NAME LOG_DEFAULT: gnuplot lines for the labels, the
# x range and tics, and the y scale.
axis_settings() {
  local file=$1 name=$2 log_default=$3 value start end step numbers
  echo "set xlabel $(label "$file" "x:" "$name" x)"
  echo "set ylabel $(label "$file" "y:" "$name" y)"
  local number='^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$'
  if value=$(plot_value "$file" "xrange:"); then
    read -r start end step _ <<<"$value"
    if [[ ${start:-} =~ $number && ${end:-} =~ $number && ${step:-} =~ $number ]] &&
      awk -v a="$start" -v b="$end" -v s="$step" 'BEGIN { exit !(a < b && s > 0) }'; then
      # A function table's "#xrange:" line is always 0 1 0.1; a run over
      # another input range records it in its header ("##x_min：", "##x_max：").
      if [[ $log_default != log ]]; then
        local low high
        low=$(header_checked "$file" "x_min" number "$name") high=$(header_checked "$file" "x_max" number "$name")
        if [[ -n $low || -n $high ]]; then
          [[ -n $low ]] && start=$low
          [[ -n $high ]] && end=$high
          step=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.17g", (b - a) / 10 }')
        fi
      fi
      if numbers=$(gp_numbers "$start" "$end" "$step"); then
        read -r -d '' start end step <<<"$numbers" || true
        echo "set xrange [$start:$end]"
        echo "set xtics $start, $step, $end"
      else
        warn "$name: '#xrange:' numbers out of range; the x range follows the data"
      fi
    else
      warn "$name: malformed '#xrange:${value//[[:cntrl:]]/?}'; the x range follows the data"
    fi
  else
    warn "$name: no '#xrange:' line; the x range follows the data"
  fi
  if grep -q '^#set logscale y' "$file"; then
    echo "set logscale y"
  elif [[ $log_default == log ]]; then
    warn "$name: no '#set logscale y' line; an epoch loss log is drawn with a logarithmic y axis anyway"
    echo "set logscale y"
  fi
  echo "set format y '%g'"
}

# render SCRIPT BASE: runs the plot commands of SCRIPT into BASE.png and
# BASE.svg: drawn in the scratch folder, then moved (each whole) to BASE.
render() {
  local script=$1 base=$2 ext
  rm -f "$tmp/render.png" "$tmp/render.svg"
  {
    echo "set terminal pngcairo size $width,$height font $(gp_shown "$font,10") noenhanced"
    echo "set output 'render.png'"
    cat "$script"
    echo "set terminal svg size $width,$height font $(gp_shown "$font,10") noenhanced"
    echo "set output 'render.svg'"
    echo "replot"
    echo "unset output"
  } >"$tmp/render.gp"
  (cd "$tmp" && gnuplot render.gp) || die "gnuplot failed for $base"
  local message
  for ext in png svg; do
    if [[ -n $within ]]; then
      message=$(python3 -I -B "$publisher" publish --within "$within" "$tmp/render.$ext" "$base.$ext" 2>&1)
    else
      message=$(python3 -I -B "$publisher" publish "$tmp/render.$ext" "$base.$ext" 2>&1)
    fi || die "${message//[[:cntrl:]]/?}"
    echo "$base.$ext"
  done
}

# series_plot FILE UTF8_FILE KIND: the epoch loss log or function table plot.
series_plot() {
  local file=$1 utf8=$2 kind=$3 name=$1 count titles log_default lines markers i s plots=()
  if [[ $kind == epoch ]]; then
    count=5 log_default=log
    titles=("rank 0 (best)" "rank 1" "rank 2" "rank 3" "rank 4")
    read -r -a lines <<<"$(switches "$utf8" "showLines:" $count false "$name")"
    read -r -a markers <<<"$(switches "$utf8" "showMarkers:" $count true "$name")"
  else
    count=2 log_default=linear
    titles=("f(x)" "output")
    read -r -a lines <<<"$(switches "$utf8" "showLines:" $count true "$name")"
    read -r -a markers <<<"$(switches "$utf8" "showMarkers:" $count false "$name")"
  fi
  {
    echo "set title $(gp_shown "$(basename "$file")")."'"\n"'".$(gp_shown "$(settings_title "$utf8" "$name")")"
    axis_settings "$utf8" "$name" $log_default
    echo "set key top right"
    echo "set grid"
    echo "set rmargin 6"
    for ((i = 0; i < count; i++)); do
      s=$(style "${lines[i]}" "${markers[i]}")
      if [[ -z $s ]]; then
        warn "$name: series '${titles[i]}' has neither lines nor markers; not drawn"
        continue
      fi
      plots+=("$(gp_quote "$(basename "$utf8")") using 1:$((i + 2)) with $s title $(gp_quote "${titles[i]}")")
    done
    ((${#plots[@]} > 0)) || die "$name: no series to draw"
    local joined
    joined=$(printf '%s, ' "${plots[@]}")
    echo "plot ${joined%, }"
  } >"$tmp/plot.gp"
  render "$tmp/plot.gp" "${file%.txt}"
}

# Sorts the files into epoch logs and function tables by their data lines.
epoch_logs=()
epoch_utf8=()
n=0
for file in "$@"; do
  [[ -r $file && -f $file ]] || die "$file: cannot read it"
  n=$((n + 1))
  utf8=$tmp/file$n.txt
  if ! iconv -f CP932 -t UTF-8 "$file" >"$utf8" 2>/dev/null; then
    warn "$file: text that is not Shift_JIS; unreadable characters dropped"
    iconv -c -f CP932 -t UTF-8 "$file" >"$utf8" 2>/dev/null || true
  fi
  columns=$(awk '!/#/ && NF > 0 { print NF; exit }' "$utf8")
  case ${columns:-0} in
    6) series_plot "$file" "$utf8" epoch
       epoch_logs+=("$file")
       epoch_utf8+=("$utf8") ;;
    3) series_plot "$file" "$utf8" table ;;
    *) if grep -q '^#W' "$utf8"; then
         warn "$file: a weight file; nothing to plot"
       else
         die "$file: neither an epoch loss log (6 columns) nor a function table (3 columns)"
       fi ;;
  esac
done

# The comparison of several runs: each run's best loss (rank 0) per stage.
if ((${#epoch_logs[@]} > 1)); then
  base=${comparison_base:-$(dirname "${epoch_logs[0]}")/FFNN_compare_epoch}
  plots=()
  for i in "${!epoch_logs[@]}"; do
    title=$(settings_title "${epoch_utf8[i]}" "${epoch_logs[i]}")
    plots+=("$(gp_quote "$(basename "${epoch_utf8[i]}")") using 1:2 with linespoints pointsize 0.6 title $(gp_shown "${title:-${epoch_logs[i]}}")")
  done
  {
    echo "set title 'Best mean loss per stage'"
    axis_settings "${epoch_utf8[0]}" "${epoch_logs[0]}" log
    echo "set key below left Left reverse"
    echo "set grid"
    echo "set rmargin 6"
    joined=$(printf '%s, ' "${plots[@]}")
    echo "plot ${joined%, }"
  } >"$tmp/compare.gp"
  render "$tmp/compare.gp" "$base"
fi
