#!/usr/bin/env bash
# Makes the two talkers of the echo-cancellation test: the far end (heard from
# the speakers, and as echo in the microphone) and the near end (the user).
# Needs espeak-ng and sox (Debian packages of the same names); the output is
# the same on every run and is committed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/call/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

espeak-ng -v en-us -s 150 -w "$work/far.wav" \
  "Good afternoon. I am calling about the delivery that was planned for Thursday.
   Could you tell me whether the parcel has already left the warehouse,
   or should we move the date to next week?"
espeak-ng -v en-us+f3 -s 165 -p 70 -w "$work/near.wav" \
  "Yes, hello. Let me check that for you. One moment please, the system is slow today."

# 16 kHz mono FLAC keeps them small; the test resamples to the call's 48 kHz.
sox -R "$work/far.wav" -r 16000 -c 1 -b 16 "$out/far_talker.flac"
sox -R "$work/near.wav" -r 16000 -c 1 -b 16 "$out/near_talker.flac"
