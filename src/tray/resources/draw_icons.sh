#!/usr/bin/env bash
# Draws the tray icons (32x32 PNG) with ImageMagick: a microphone, light on
# dark panels and dark ("_dark") on light panels, with a badge for the
# warning, recording and transcribing states. Drawn at 128x128 and scaled down.
set -euo pipefail
cd "$(dirname "$0")"

mic() {  # $1 glyph colour
  echo "-fill '$1' -stroke none -draw 'roundrectangle 44,10 84,80 20,20'" \
       "-fill none -stroke '$1' -strokewidth 10 -draw 'path \"M 26 56 L 26 64 A 38 38 0 0 0 102 64 L 102 56\"'" \
       "-draw 'line 64,104 64,118' -draw 'line 42,118 86,118'"
}

badge() {  # $1 state, $2 panel colour
  case $1 in
    idle) ;;
    idle_warning)
      echo "-fill '#f5a623' -stroke '$2' -strokewidth 5 -draw 'polygon 96,62 126,122 66,122'" \
           "-stroke '#1a1a1a' -strokewidth 7 -draw 'line 96,84 96,102'" \
           "-fill '#1a1a1a' -stroke none -draw 'circle 96,112 96,116'" ;;
    recording)
      echo "-fill '#e53935' -stroke '$2' -strokewidth 5 -draw 'circle 98,98 98,124'" ;;
    transcribing)
      echo "-fill '#1e88e5' -stroke '$2' -strokewidth 5 -draw 'roundrectangle 58,78 126,122 22,22'" \
           "-fill white -stroke none -draw 'circle 76,100 76,106' -draw 'circle 92,100 92,106'" \
           "-draw 'circle 108,100 108,106'" ;;
  esac
}

for state in idle idle_warning recording transcribing; do
  for variant in light dark; do
    if [[ $variant == light ]]; then glyph='#f2f2f2' panel='#202020' suffix=''
    else glyph='#202020' panel='#f2f2f2' suffix='_dark'; fi
    eval convert -size 128x128 xc:none $(mic "$glyph") $(badge $state "$panel") \
      -resize 32x32 -strip "PNG32:tray_${state}${suffix}.png"
  done
done
