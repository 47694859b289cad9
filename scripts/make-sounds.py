#!/usr/bin/env python3
"""Writes the notification sounds into assets/sounds/: short, soft chimes as
16-bit mono WAV at 22050 Hz. Uses only the standard library, and the output
is the same on every run, so the committed files can be checked against it."""

import math
import struct
import wave
from pathlib import Path

RATE = 22050
OUT = Path(__file__).resolve().parent.parent / "assets" / "sounds"


def tone(freq, seconds, volume=0.35, decay=6.0):
    """A bell-like tone: fundamental plus a quiet octave, quick attack,
    exponential decay, so it sounds round rather than like a beep."""
    samples = []
    n = int(RATE * seconds)
    attack = int(RATE * 0.006)
    for i in range(n):
        t = i / RATE
        env = math.exp(-decay * t) * min(1.0, i / attack if attack else 1.0)
        # Fade the last 10 ms to zero so no click remains.
        env *= min(1.0, (n - i) / (RATE * 0.01))
        s = math.sin(2 * math.pi * freq * t) + 0.25 * math.sin(4 * math.pi * freq * t)
        samples.append(volume * env * s / 1.25)
    return samples


def silence(seconds):
    return [0.0] * int(RATE * seconds)


def mix_at(base, offset_seconds, part):
    start = int(RATE * offset_seconds)
    end = start + len(part)
    if len(base) < end:
        base.extend([0.0] * (end - len(base)))
    for i, s in enumerate(part):
        base[start + i] += s
    return base


def write(name, samples):
    OUT.mkdir(parents=True, exist_ok=True)
    frames = b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32767)) for s in samples)
    with wave.open(str(OUT / name), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames)


def main():
    # Two rising notes (E6, A6): a light "ding-ding" for a new message.
    message = mix_at(tone(1318.5, 0.18, 0.3, 12.0), 0.09, tone(1760.0, 0.22, 0.3, 10.0))
    write("message.wav", message)

    # A three-note chime (C6, E6, G6) twice, then a pause; looped while ringing.
    ring = []
    for start in (0.0, 0.5):
        for k, f in enumerate((1046.5, 1318.5, 1568.0)):
            mix_at(ring, start + 0.12 * k, tone(f, 0.35, 0.28, 7.0))
    ring.extend(silence(2.0 - len(ring) / RATE))
    write("ringtone.wav", ring)

    # Two falling notes (G5, C5): the call is over.
    call_end = mix_at(tone(784.0, 0.25, 0.32, 8.0), 0.18, tone(523.25, 0.4, 0.32, 6.0))
    write("call_end.wav", call_end)


if __name__ == "__main__":
    main()
