#!/usr/bin/env bash
# plot.sh: renders the experiment's output files as PNG and SVG images with
# gnuplot, each image next to its file (same name, .png and .svg for .txt).
#
#   tools/plot.sh [-o COMPARISON_BASE] FILE...
#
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
# Needs gnuplot (Debian gnuplot-nox), iconv and a font with Japanese glyphs
# (fonts-ipafont-gothic; PLOT_FONT chooses another).
set -euo pipefail

font=${PLOT_FONT:-IPAGothic}
width=800
height=600
comparison_base=
program=$(basename "$0")

warn() { echo "$program: warning: $*" >&2; }
die() { echo "$program: $*" >&2; exit 1; }

while getopts "o:h" opt; do
  case $opt in
    o) comparison_base=$OPTARG ;;
    h) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "usage: $program [-o COMPARISON_BASE] FILE..." ;;
  esac
done
shift $((OPTIND - 1))
(($# > 0)) || die "usage: $program [-o COMPARISON_BASE] FILE..."
command -v gnuplot >/dev/null || die "gnuplot not found (Debian: apt-get install gnuplot-nox)"
command -v iconv >/dev/null || die "iconv not found"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rule_names=("plain" "momentum" "accumulated-square" "decaying-square" "adam")

# gnuplot string literal in double quotes: backslashes, quotes and line ends escaped.
gp_quote() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  printf '"%s"' "$s"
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

# settings_title UTF8_FILE: "1-10-1, rule 0 (plain), batch 100, ..." from the header.
settings_title() {
  local file=$1 rule structure seed text target
  structure=$(header_value "$file" "ユニット数")
  rule=$(header_value "$file" "学習法")
  if [[ -z $structure || -z $rule ]]; then
    warn "$2: no parameter header; the title shows the file name only"
    return
  fi
  text="$structure, rule $rule"
  [[ $rule =~ ^[0-4]$ ]] && text+=" (${rule_names[$rule]})"
  target=$(header_value "$file" "target")
  [[ -n $target ]] && text="$target, $text"
  text+=", batch $(header_value "$file" "バッチ数"), eta $(header_value "$file" "eta")"
  text+=", mu $(header_value "$file" "mu"), rho $(header_value "$file" "rho")"
  text+=", lambda $(header_value "$file" "lambda")"
  seed=$(header_value "$file" "seed")
  [[ -n $seed ]] && text+=", seed $seed"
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

# axis_settings UTF8_FILE NAME LOG_DEFAULT: gnuplot lines for the labels, the
# x range and tics, and the y scale.
axis_settings() {
  local file=$1 name=$2 log_default=$3 value start end step
  if value=$(plot_value "$file" "x:") && [[ -n $value ]]; then
    echo "set xlabel $(gp_quote "$value")"
  else
    warn "$name: no '#x:' axis label; using 'x'"
    echo "set xlabel 'x'"
  fi
  if value=$(plot_value "$file" "y:") && [[ -n $value ]]; then
    echo "set ylabel $(gp_quote "$value")"
  else
    warn "$name: no '#y:' axis label; using 'y'"
    echo "set ylabel 'y'"
  fi
  local number='^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$'
  if value=$(plot_value "$file" "xrange:"); then
    read -r start end step _ <<<"$value"
    if [[ ${start:-} =~ $number && ${end:-} =~ $number && ${step:-} =~ $number ]] &&
      awk -v a="$start" -v b="$end" -v s="$step" 'BEGIN { exit !(a < b && s > 0) }'; then
      # A function table's "#xrange:" line is always 0 1 0.1; a run over
      # another input range records it in its header ("##x_min：", "##x_max：").
      if [[ $log_default != log ]]; then
        local low high
        low=$(header_value "$file" "x_min") high=$(header_value "$file" "x_max")
        if [[ $low =~ $number || $high =~ $number ]]; then
          [[ $low =~ $number ]] && start=$low
          [[ $high =~ $number ]] && end=$high
          step=$(awk -v a="$start" -v b="$end" 'BEGIN { print (b - a) / 10 }')
        fi
      fi
      echo "set xrange [$start:$end]"
      echo "set xtics $start, $step, $end"
    else
      warn "$name: malformed '#xrange:$value'; the x range follows the data"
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

# render SCRIPT BASE: runs the plot commands of SCRIPT into BASE.png and BASE.svg.
render() {
  local script=$1 base=$2
  {
    echo "set terminal pngcairo size $width,$height font $(gp_quote "$font,10") noenhanced"
    echo "set output $(gp_quote "$base.png")"
    cat "$script"
    echo "set terminal svg size $width,$height font $(gp_quote "$font,10") noenhanced"
    echo "set output $(gp_quote "$base.svg")"
    echo "replot"
    echo "unset output"
  } >"$tmp/render.gp"
  gnuplot "$tmp/render.gp" || die "gnuplot failed for $base"
  echo "$base.png"
  echo "$base.svg"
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
    echo "set title $(gp_quote "$(basename "$file")"$'\n'"$(settings_title "$utf8" "$name")")"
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
      plots+=("$(gp_quote "$file") using 1:$((i + 2)) with $s title $(gp_quote "${titles[i]}")")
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
    plots+=("$(gp_quote "${epoch_logs[i]}") using 1:2 with linespoints pointsize 0.6 title $(gp_quote "${title:-${epoch_logs[i]}}")")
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
