// The script interface that the native shell installs in every page.
//
// Each web view gets `window.__VUMO_BRIDGE__` before any page script runs.
// Everything the pages say to the native side goes through `invoke`; the
// native side answers through callbacks that the page registered with
// `transformCallback` (event deliveries, channel messages). This module is
// the only place that touches the global: the rest of the interface imports
// the thin wrappers below.
//
// Contract with the native shell:
//   invoke(cmd, args, options) -> Promise of the command's JSON result,
//       rejected with the error value (a text for application commands).
//   transformCallback(fn, once) -> numeric id; the shell calls fn(payload)
//       for each delivery to that id (only the first one when `once`).
//   unregisterCallback(id) forgets the callback.
//   convertFileSrc(path, protocol) -> a URL the web view can load.
//   windowLabel: the label of the window that holds the page.
//   os: platform name, operating-system type and processor architecture.

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface OsInfo {
  platform: string;
  type: string;
  arch: string;
}

export interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  transformCallback(callback: (payload: unknown) => void, once: boolean): number;
  unregisterCallback(id: number): void;
  convertFileSrc(path: string, protocol: string): string;
  windowLabel: string;
  os: OsInfo;
}

declare global {
  interface Window {
    __VUMO_BRIDGE__?: NativeBridge;
  }
}

function bridge(): NativeBridge {
  const b = typeof window === "undefined" ? undefined : window.__VUMO_BRIDGE__;
  if (!b) {
    throw new Error("The native command bridge is not available in this page");
  }
  return b;
}

export function invoke<T>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> {
  try {
    return bridge().invoke(cmd, args, options) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// ---------------------------------------------------------------------------
// Events

export interface EventRecord<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: EventRecord<T>) => void;
export type UnlistenFn = () => Promise<void>;

export type EventTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string };

export interface ListenOptions {
  // A window label, or a target record; events to any window when absent.
  target?: string | EventTarget;
}

function toTarget(target: string | EventTarget | undefined): EventTarget {
  if (target === undefined) return { kind: "Any" };
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  return target;
}

export async function listen<T>(
  event: string,
  handler: EventHandler<T>,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  const b = bridge();
  const callbackId = b.transformCallback((raw) => handler(raw as EventRecord<T>), false);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: toTarget(options?.target),
      handler: callbackId,
    });
  } catch (error) {
    b.unregisterCallback(callbackId);
    throw error;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    b.unregisterCallback(callbackId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export async function once<T>(
  event: string,
  handler: EventHandler<T>,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  let pending: EventRecord<T> | undefined;
  const deliver = (record: EventRecord<T>) => {
    fired = true;
    void unlisten?.().catch(() => undefined);
    handler(record);
  };
  unlisten = await listen<T>(
    event,
    (record) => {
      if (fired) return;
      if (!unlisten) {
        // Delivered before the registration finished: hold it until then.
        pending ??= record;
        return;
      }
      deliver(record);
    },
    options,
  );
  if (pending && !fired) deliver(pending);
  return unlisten;
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}

export async function emitTo(
  target: string | EventTarget,
  event: string,
  payload?: unknown,
): Promise<void> {
  await invoke("plugin:event|emit_to", { target: toTarget(target), event, payload });
}

// A handle on one window: its listen and once only hear events sent to it.
export interface WindowHandle {
  label: string;
  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  once<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
}

export function windowHandle(label: string): WindowHandle {
  return {
    label,
    listen: (event, handler) => listen(event, handler, { target: label }),
    once: (event, handler) => once(event, handler, { target: label }),
    emit: (event, payload) => emit(event, payload),
  };
}

export function currentWindow(): WindowHandle {
  return windowHandle(bridge().windowLabel);
}

// ---------------------------------------------------------------------------
// Ordered channels

interface ChannelDelivery<T> {
  index: number;
  message?: T;
  end?: boolean;
}

// A message channel from the native side. Deliveries may arrive out of order;
// the channel hands them to its handler strictly by index. Passed as a command
// argument it serialises to "__CHANNEL__:<callback id>".
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #buffered = new Map<number, T>();
  #endAt: number | undefined;
  #closed = false;

  constructor(onmessage: (message: T) => void = () => undefined) {
    this.onmessage = onmessage;
    this.id = bridge().transformCallback(
      (raw) => this.#receive(raw as ChannelDelivery<T>),
      false,
    );
  }

  #receive(delivery: ChannelDelivery<T>): void {
    if (this.#closed) return;
    if (delivery.end) {
      if (delivery.index === this.#next) this.#close();
      else this.#endAt = delivery.index;
      return;
    }
    if (delivery.index !== this.#next) {
      if (delivery.index > this.#next) this.#buffered.set(delivery.index, delivery.message as T);
      return;
    }
    this.onmessage(delivery.message as T);
    this.#next += 1;
    while (this.#buffered.has(this.#next)) {
      const message = this.#buffered.get(this.#next) as T;
      this.#buffered.delete(this.#next);
      this.onmessage(message);
      this.#next += 1;
    }
    if (this.#endAt === this.#next) this.#close();
  }

  #close(): void {
    this.#closed = true;
    this.#buffered.clear();
    bridge().unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

// ---------------------------------------------------------------------------
// Resources, operating system, files

// A native object that the page holds by id (for example a pending update).
export class Resource {
  constructor(readonly rid: number) {}

  async close(): Promise<void> {
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}

export function platform(): string {
  return bridge().os.platform;
}

export function osType(): string {
  return bridge().os.type;
}

export function arch(): string {
  return bridge().os.arch;
}

// The system locale as a BCP 47 tag, or null when the system names none.
export function locale(): Promise<string | null> {
  return invoke<string | null>("plugin:os|locale");
}

// A URL of the asset protocol through which the web view can load a file.
export function convertFileSrc(path: string, protocol = "asset"): string {
  return bridge().convertFileSrc(path, protocol);
}
