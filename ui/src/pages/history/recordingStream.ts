// Playing a recording without ever holding it whole: the file is read in
// small ranges through the shell's file plugin (whose scope is the recordings
// folder) and played through Web Audio, a block at a time, a couple of
// seconds ahead of what is heard. A recording of any length costs the page a
// few blocks of samples.

import { invoke } from "../../../shared/bridge";

// Where a WAV file keeps its samples and how they are laid out.
export interface WavLayout {
  dataOffset: number;
  dataBytes: number;
  sampleRate: number;
  channels: number;
  bitsPerSample: number;
}

const text = (b: Uint8Array, at: number) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
const u16 = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8);
const u32 = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

// The layout of 16-bit PCM WAV data from the file's first bytes (chunks in
// any order, unknown ones skipped); null for anything else. The data size is
// cut to what `fileSize` holds.
export function parseWavHeader(head: Uint8Array, fileSize: number): WavLayout | null {
  if (head.length < 12 || text(head, 0) !== "RIFF" || text(head, 8) !== "WAVE") return null;
  let format: Omit<WavLayout, "dataOffset" | "dataBytes"> | null = null;
  for (let at = 12; at + 8 <= head.length; ) {
    const id = text(head, at);
    const size = u32(head, at + 4);
    if (id === "fmt " && at + 24 <= head.length) {
      const tag = u16(head, at + 8);
      format = { channels: u16(head, at + 10), sampleRate: u32(head, at + 12), bitsPerSample: u16(head, at + 22) };
      if (tag !== 1 || format.bitsPerSample !== 16 || format.channels < 1) return null;
    } else if (id === "data") {
      if (!format) return null;
      const dataOffset = at + 8;
      return { ...format, dataOffset, dataBytes: Math.max(0, Math.min(size, fileSize - dataOffset)) };
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

// A file of the recordings folder, open for ranged reads.
export interface RangeReader {
  size: number;
  read(offset: number, length: number): Promise<Uint8Array>;
  close(): void;
}

function fromBase64(data: string): Uint8Array {
  const raw = atob(data);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// Opens `path` through the file plugin: open, fstat, then seek and read.
export async function openRangeReader(path: string): Promise<RangeReader> {
  const rid = await invoke<number>("plugin:fs|open", { path, options: { read: true } });
  try {
    const { size } = await invoke<{ size: number }>("plugin:fs|fstat", { rid });
    let position = 0;
    return {
      size,
      async read(offset, length) {
        if (offset !== position) position = await invoke<number>("plugin:fs|seek", { rid, offset, whence: 0 });
        const bytes = fromBase64(await invoke<string>("plugin:fs|read", { rid, len: length }));
        position += bytes.length;
        return bytes;
      },
      close() {
        invoke("plugin:resources|close", { rid }).catch(() => undefined);
      },
    };
  } catch (error) {
    invoke("plugin:resources|close", { rid }).catch(() => undefined);
    throw error;
  }
}

// A recording's length in seconds, read from its header alone (the file is
// closed again at once), so a player can show it before anything plays.
export async function readRecordingDuration(path: string): Promise<number> {
  const reader = await openRangeReader(path);
  try {
    const layout = parseWavHeader(await reader.read(0, Math.min(reader.size, 4096)), reader.size);
    if (!layout) throw new Error("not a 16-bit PCM WAV recording");
    return Math.floor(layout.dataBytes / (2 * layout.channels)) / layout.sampleRate;
  } finally {
    reader.close();
  }
}

// Seconds of audio per block read, and how far ahead of the ear blocks are
// read and scheduled.
export const BLOCK_SECONDS = 0.5;
export const AHEAD_SECONDS = 2;
const START_DELAY = 0.05;

// The part of Web Audio the player uses.
export type PlayerContext = Pick<AudioContext, "currentTime" | "destination" | "createBuffer" | "createBufferSource">;

export class StreamPlayer {
  readonly duration: number;
  onEnded: () => void = () => undefined;
  onError: (error: unknown) => void = () => undefined;

  private readonly frames: number;
  private readonly frameBytes: number;
  private playing = false;
  private generation = 0;
  private origin = 0; // position (s) when playing started, or where it stands
  private startedAt = 0; // context time at which `origin` is heard
  private nextTime = 0; // context time of the next block
  private nextFrame = 0; // the next frame to read
  private pumping = false;
  private sources: AudioBufferSourceNode[] = [];
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly reader: RangeReader,
    private readonly layout: WavLayout,
    private readonly context: PlayerContext,
  ) {
    this.frameBytes = 2 * layout.channels;
    this.frames = Math.floor(layout.dataBytes / this.frameBytes);
    this.duration = this.frames / layout.sampleRate;
  }

  static async open(path: string, context: PlayerContext): Promise<StreamPlayer> {
    const reader = await openRangeReader(path);
    try {
      const layout = parseWavHeader(await reader.read(0, Math.min(reader.size, 4096)), reader.size);
      if (!layout) throw new Error("not a 16-bit PCM WAV recording");
      return new StreamPlayer(reader, layout, context);
    } catch (error) {
      reader.close();
      throw error;
    }
  }

  get isPlaying() {
    return this.playing;
  }

  currentTime(): number {
    if (!this.playing) return this.origin;
    return Math.min(this.duration, Math.max(this.origin, this.origin + this.context.currentTime - this.startedAt));
  }

  play() {
    if (this.playing) return;
    if (this.origin >= this.duration) this.origin = 0;
    this.playing = true;
    this.generation++;
    this.startedAt = this.context.currentTime + START_DELAY;
    this.nextTime = this.startedAt;
    this.nextFrame = Math.floor(this.origin * this.layout.sampleRate);
    this.timer = setInterval(() => this.tick(), 100);
    void this.pump();
  }

  pause() {
    if (!this.playing) return;
    this.origin = this.currentTime();
    this.stop();
  }

  seek(seconds: number) {
    const resume = this.playing;
    this.stop();
    this.origin = Math.min(this.duration, Math.max(0, seconds));
    if (resume) this.play();
  }

  close() {
    this.stop();
    this.reader.close();
  }

  // Called on a timer while playing: the end, or more blocks.
  tick() {
    if (!this.playing) return;
    if (this.currentTime() >= this.duration) {
      this.stop();
      this.origin = this.duration;
      this.onEnded();
      return;
    }
    void this.pump();
  }

  private stop() {
    this.playing = false;
    this.generation++;
    clearInterval(this.timer);
    for (const source of this.sources) {
      try {
        source.stop();
      } catch {
        // never started
      }
      source.disconnect();
    }
    this.sources = [];
  }

  // Reads and schedules blocks until enough is ahead of the ear.
  private async pump() {
    if (this.pumping) return;
    this.pumping = true;
    const generation = this.generation;
    try {
      while (
        generation === this.generation &&
        this.nextFrame < this.frames &&
        this.nextTime - this.context.currentTime < AHEAD_SECONDS
      ) {
        const count = Math.min(Math.round(BLOCK_SECONDS * this.layout.sampleRate), this.frames - this.nextFrame);
        const bytes = await this.reader.read(this.layout.dataOffset + this.nextFrame * this.frameBytes, count * this.frameBytes);
        if (generation !== this.generation) return;
        const got = Math.floor(bytes.length / this.frameBytes);
        if (got === 0) {
          this.nextFrame = this.frames; // the file ended early
          return;
        }
        this.schedule(bytes, got);
        this.nextFrame += got;
      }
    } catch (error) {
      if (generation === this.generation) {
        this.stop();
        this.onError(error);
      }
    } finally {
      this.pumping = false;
    }
  }

  private schedule(bytes: Uint8Array, frames: number) {
    const { channels, sampleRate } = this.layout;
    const buffer = this.context.createBuffer(1, frames, sampleRate);
    const out = buffer.getChannelData(0);
    const view = new DataView(bytes.buffer, bytes.byteOffset, frames * this.frameBytes);
    for (let f = 0; f < frames; f++) {
      let sum = 0;
      for (let c = 0; c < channels; c++) sum += view.getInt16((f * channels + c) * 2, true);
      out[f] = sum / channels / 32768;
    }
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.context.destination);
    source.onended = () => {
      this.sources = this.sources.filter((s) => s !== source);
      source.disconnect();
    };
    // A page that fell behind (a busy machine, a slow read) finds the time
    // of its next block already gone: what is heard pauses there, so the
    // whole timeline moves on by the gap. Each block still starts where the
    // one before ends, and the shown position stays what is heard.
    const now = this.context.currentTime;
    if (this.nextTime < now) {
      const gap = now + START_DELAY - this.nextTime;
      this.nextTime += gap;
      this.startedAt += gap;
    }
    source.start(this.nextTime);
    this.sources.push(source);
    this.nextTime += frames / sampleRate;
  }
}

// The page's one audio context. Made (or woken) in the click that starts
// playing: the web view lets sound start only from the user's gesture.
let shared: AudioContext | null = null;
export function audioContextForGesture(): AudioContext {
  shared ??= new AudioContext();
  if (shared.state === "suspended") void shared.resume();
  return shared;
}
