#!/usr/bin/env python3
"""Writes the built-in feedback sounds into resources/.

Two themes, each a start and a stop cue of a fraction of a second, as 16-bit
mono WAV files at 44.1 kHz:
  marimba  two struck bar notes (a fundamental with the bar's 4th and 10th
           partials, decaying fast): rising for start, falling for stop;
  pop      one short bubble "pop" (a sine gliding in pitch under a quick
           envelope): upwards for start, downwards for stop.

The files are committed; run this again only to change them:
    python3 tools/sounds/make_feedback_sounds.py [output-folder]
"""

import math
import struct
import sys
import wave
from pathlib import Path

RATE = 44100


def marimba_note(freq, seconds, level):
    out = []
    n = int(seconds * RATE)
    for i in range(n):
        t = i / RATE
        attack = min(1.0, t / 0.002)
        v = (math.sin(2 * math.pi * freq * t) * math.exp(-t * 9)
             + 0.25 * math.sin(2 * math.pi * freq * 3.93 * t) * math.exp(-t * 30)
             + 0.08 * math.sin(2 * math.pi * freq * 9.8 * t) * math.exp(-t * 60))
        out.append(level * attack * v / 1.33)
    return out


def mix_at(track, sound, start):
    end = start + len(sound)
    if len(track) < end:
        track.extend([0.0] * (end - len(track)))
    for i, v in enumerate(sound):
        track[start + i] += v


def marimba(notes):
    track = []
    for k, freq in enumerate(notes):
        mix_at(track, marimba_note(freq, 0.30, 0.55), int(k * 0.09 * RATE))
    return track


def pop(f0, f1, seconds=0.09):
    out = []
    n = int(seconds * RATE)
    phase = 0.0
    for i in range(n):
        x = i / n
        freq = f0 * (f1 / f0) ** x
        phase += 2 * math.pi * freq / RATE
        env = min(1.0, i / (0.003 * RATE)) * (1 - x) ** 2
        out.append(0.6 * env * math.sin(phase))
    return out


def fade_out(samples, seconds=0.01):
    n = min(len(samples), int(seconds * RATE))
    for i in range(n):
        samples[len(samples) - n + i] *= (n - i) / n
    return samples


def write(path, samples):
    frames = b"".join(struct.pack("<h", max(-32768, min(32767, int(round(v * 32767))))) for v in samples)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "resources"
    out.mkdir(parents=True, exist_ok=True)
    sounds = {
        "marimba_start.wav": marimba([523.25, 783.99]),  # C5 then G5
        "marimba_stop.wav": marimba([783.99, 523.25]),   # G5 then C5
        "pop_start.wav": pop(380, 900),
        "pop_stop.wav": pop(900, 380),
    }
    for name, samples in sounds.items():
        write(out / name, fade_out(samples))
        print(f"wrote {out / name} ({len(samples) / RATE:.2f} s)")


if __name__ == "__main__":
    main()
