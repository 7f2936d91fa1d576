#!/usr/bin/env bash
# Renders the panel's tour offscreen and reads the companion screens' QR codes back from
# the pictures with a real decoder (zbarimg): each must give its store page's address.
#   companion_codes_decode.sh TOUR_PROGRAM TOUR_QML_DIR ANDROID_ADDRESS IOS_ADDRESS
set -euo pipefail
tour=$1 qml=$2 android=$3 ios=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software TAV_SCREENSHOT_DIR=$out \
  "$tour" -input "$qml" > "$out/tour.log" 2>&1 || { cat "$out/tour.log"; exit 1; }
status=0
for pair in "androidVersion $android" "iOSVersion $ios"; do
  set -- $pair
  read_back=$(zbarimg --quiet --raw "$out/$1.png" 2>/dev/null || true)
  if [ "$read_back" = "$2" ]; then
    echo "$1: $read_back"
  else
    echo "$1: read '$read_back', expected '$2'" >&2
    status=1
  fi
done
exit $status
