// Runtime pieces of the typed command client.
//
// The command methods and event accessors themselves live in bindings.ts,
// which mirrors the native command collection; this file holds the two
// result conventions and the event accessor factory that bindings.ts is
// written against.

import {
  emit,
  listen,
  once,
  type EventHandler,
  type UnlistenFn,
  type WindowHandle,
} from "./bridge";

// Result of a command whose native handler can fail: the value, or the
// native error text exactly as produced.
export type Result<T, E = string> = { status: "ok"; data: T } | { status: "error"; error: E };

// Wrapped call: command errors become data; only failures of the bridge or of
// the client itself (script Error objects) are thrown.
export async function wrapped<T, E = string>(call: Promise<T>): Promise<Result<T, E>> {
  try {
    return { status: "ok", data: await call };
  } catch (error) {
    if (error instanceof Error) throw error;
    return { status: "error", error: error as E };
  }
}

export interface TypedEventOps<T> {
  listen(handler: EventHandler<T>): Promise<UnlistenFn>;
  once(handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(payload: T): Promise<void>;
}

// One member of the typed events accessor: used directly it listens to the
// event from any window; called with a window handle it is bound to that
// window.
export type TypedEvent<T> = TypedEventOps<T> & ((handle: WindowHandle) => TypedEventOps<T>);

export function typedEvent<T>(name: string): TypedEvent<T> {
  const bound = (handle: WindowHandle): TypedEventOps<T> => ({
    listen: (handler) => handle.listen<T>(name, handler),
    once: (handler) => handle.once<T>(name, handler),
    emit: (payload) => handle.emit(name, payload),
  });
  return Object.assign(bound, {
    listen: (handler: EventHandler<T>) => listen<T>(name, handler),
    once: (handler: EventHandler<T>) => once<T>(name, handler),
    emit: (payload: T) => emit(name, payload),
  });
}
