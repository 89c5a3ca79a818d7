import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AHEAD_SECONDS, BLOCK_SECONDS, parseWavHeader, StreamPlayer, type PlayerContext, type RangeReader } from "./recordingStream";

// A canonical recording: 44 header bytes, 16-bit mono PCM at `rate`.
function wav(frames: number, rate = 16000, channels = 1, extra: Uint8Array | null = null): Uint8Array {
  const extraBytes = extra ? 8 + extra.length : 0;
  const bytes = new Uint8Array(44 + extraBytes + frames * channels * 2);
  const view = new DataView(bytes.buffer);
  const put = (at: number, s: string) => [...s].forEach((c, i) => (bytes[at + i] = c.charCodeAt(0)));
  put(0, "RIFF");
  view.setUint32(4, bytes.length - 8, true);
  put(8, "WAVE");
  let at = 12;
  if (extra) {
    put(at, "LIST");
    view.setUint32(at + 4, extra.length, true);
    bytes.set(extra, at + 8);
    at += 8 + extra.length;
  }
  put(at, "fmt ");
  view.setUint32(at + 4, 16, true);
  view.setUint16(at + 8, 1, true);
  view.setUint16(at + 10, channels, true);
  view.setUint32(at + 12, rate, true);
  view.setUint32(at + 16, rate * channels * 2, true);
  view.setUint16(at + 20, channels * 2, true);
  view.setUint16(at + 22, 16, true);
  put(at + 24, "data");
  view.setUint32(at + 28, frames * channels * 2, true);
  for (let i = 0; i < frames * channels; i++) view.setInt16(at + 32 + i * 2, i % 2 === 0 ? 16384 : -16384, true);
  return bytes;
}

describe("WAV header", () => {
  it("finds the samples of 16-bit PCM files and refuses anything else", () => {
    expect(parseWavHeader(wav(100), 244)).toEqual({ dataOffset: 44, dataBytes: 200, sampleRate: 16000, channels: 1, bitsPerSample: 16 });
    expect(parseWavHeader(wav(10, 44100, 2, new Uint8Array(6)), 1000)).toMatchObject({ dataOffset: 58, channels: 2, sampleRate: 44100 });
    // A file shorter than its header says: the data ends where the file does.
    expect(parseWavHeader(wav(100), 100)?.dataBytes).toBe(56);
    const float = wav(4);
    float[20] = 3;
    for (const [what, head] of [
      ["not RIFF", new TextEncoder().encode("ID3\u0004 not a wave file at all")],
      ["float samples", float],
      ["too short", wav(4).subarray(0, 30)],
    ] as const) {
      expect(parseWavHeader(head, 1000), what).toBeNull();
    }
  });
});

// A file read in ranges, counting what is read.
function fakeReader(bytes: Uint8Array): RangeReader & { reads: [number, number][]; closed: boolean } {
  return {
    size: bytes.length,
    reads: [],
    closed: false,
    async read(offset, length) {
      this.reads.push([offset, length]);
      return bytes.slice(offset, offset + length);
    },
    close() {
      this.closed = true;
    },
  };
}

// Web Audio with a clock the test moves.
function fakeContext() {
  const started: { when: number; frames: number; first: number }[] = [];
  const context = {
    currentTime: 0,
    destination: {} as AudioDestinationNode,
    createBuffer: (_channels: number, frames: number) => {
      const data = new Float32Array(frames);
      return { getChannelData: () => data, length: frames } as unknown as AudioBuffer;
    },
    createBufferSource: () => {
      const source = {
        buffer: null as AudioBuffer | null,
        onended: null,
        connect: () => undefined,
        disconnect: () => undefined,
        start: (when: number) =>
          started.push({ when, frames: source.buffer!.length, first: source.buffer!.getChannelData(0)[0] }),
        stop: vi.fn(),
      };
      return source as unknown as AudioBufferSourceNode;
    },
  };
  return { context: context as unknown as PlayerContext & { currentTime: number }, started };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("stream player", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] }));
  afterEach(() => vi.useRealTimers());

  it("reads only the blocks a little ahead of the ear, whatever the recording's length", async () => {
    const frames = 16000 * 600; // ten minutes
    const reader = fakeReader(wav(frames));
    const { context, started } = fakeContext();
    const player = new StreamPlayer(reader, parseWavHeader(reader.size > 0 ? await reader.read(0, 4096) : new Uint8Array(), reader.size)!, context);
    reader.reads.length = 0;
    expect(player.duration).toBe(600);

    player.play();
    await settle();
    const ahead = Math.ceil(AHEAD_SECONDS / BLOCK_SECONDS) + 1;
    expect(reader.reads.length).toBeLessThanOrEqual(ahead);
    expect(reader.reads[0]).toEqual([44, BLOCK_SECONDS * 16000 * 2]);
    expect(started.map((s) => s.when)).toEqual(started.map((_, i) => 0.05 + i * BLOCK_SECONDS));
    expect(started[0].first).toBeCloseTo(0.5);

    // As time passes, more is read, still only a little ahead.
    context.currentTime = 2;
    vi.advanceTimersByTime(100);
    await settle();
    const read = reader.reads.reduce((n, [, length]) => n + length, 0);
    expect(read / 32000).toBeLessThanOrEqual(2 + AHEAD_SECONDS + 2 * BLOCK_SECONDS);
    expect(player.currentTime()).toBeCloseTo(1.95);
  });

  it("after a stall, goes on where the audio stopped: no two blocks at once, the position what is heard", async () => {
    const reader = fakeReader(wav(16000 * 10));
    const { context, started } = fakeContext();
    const player = new StreamPlayer(reader, parseWavHeader(wav(16000 * 10), reader.size)!, context);
    player.play();
    await settle();
    const before = started.length;
    const scheduledEnd = 0.05 + before * BLOCK_SECONDS;

    // The page stalls well past everything it had scheduled.
    context.currentTime = scheduledEnd + 3;
    expect(player.currentTime()).toBeGreaterThan(before * BLOCK_SECONDS); // the clock alone runs past the audio
    vi.advanceTimersByTime(100);
    await settle();

    const late = started.slice(before);
    expect(late.length).toBeGreaterThan(1);
    expect(late[0].when).toBeGreaterThanOrEqual(context.currentTime);
    for (let i = 1; i < late.length; i++) expect(late[i].when).toBeCloseTo(late[i - 1].when + BLOCK_SECONDS);
    // What was heard stopped where the scheduled audio ended; it goes on from there.
    expect(player.currentTime()).toBeCloseTo(before * BLOCK_SECONDS, 1);
    context.currentTime = late[0].when + 0.25;
    expect(player.currentTime()).toBeCloseTo(before * BLOCK_SECONDS + 0.25);
  });

  it("pauses where it is, seeks by reading from there, and ends at the duration", async () => {
    const reader = fakeReader(wav(16000 * 3));
    const { context } = fakeContext();
    const player = new StreamPlayer(reader, parseWavHeader(wav(16000 * 3), reader.size)!, context);
    const ended = vi.fn();
    player.onEnded = ended;

    player.play();
    await settle();
    context.currentTime = 1.05;
    player.pause();
    expect(player.currentTime()).toBeCloseTo(1);
    expect(player.isPlaying).toBe(false);

    reader.reads.length = 0;
    player.seek(2.5);
    expect(player.currentTime()).toBe(2.5);
    player.play();
    await settle();
    expect(reader.reads[0]).toEqual([44 + 2.5 * 16000 * 2, 8000 * 2]);
    expect(reader.reads).toHaveLength(1);

    context.currentTime += 0.6;
    vi.advanceTimersByTime(100);
    expect(ended).toHaveBeenCalledOnce();
    expect(player.currentTime()).toBe(3);
    player.close();
    expect(reader.closed).toBe(true);
  });
});
