#!/usr/bin/env bash
# Makes the bundled English sample, samples/english.wav: the sentence of
# samples/english.txt spoken by flite's "rms" voice (16 kHz mono 16-bit),
# with 300 ms of silence on both sides. Run once; the result is committed
# so that transcribing it needs no speech synthesiser.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flite -voice rms -t "$(cat "$root/samples/english.txt")" -o "$tmp/speech.wav"
python3 - "$tmp/speech.wav" "$root/samples/english.wav" <<'PY'
import sys, wave
with wave.open(sys.argv[1], "rb") as src:
    assert (src.getnchannels(), src.getsampwidth(), src.getframerate()) == (1, 2, 16000)
    speech = src.readframes(src.getnframes())
silence = b"\0\0" * 4800
with wave.open(sys.argv[2], "wb") as out:
    out.setnchannels(1)
    out.setsampwidth(2)
    out.setframerate(16000)
    out.writeframes(silence + speech + silence)
PY
