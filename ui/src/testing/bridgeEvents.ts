// Event delivery for the mock bridge of unit tests: records listeners and
// delivers payloads to them as the native side would.

import type { MockBridge } from "../../shared/testing/mockBridge";

export interface EventBus {
  send(event: string, payload: unknown): void;
  count(event: string): number;
}

export function addEventBus(bridge: MockBridge): EventBus {
  const listeners: { event: string; handler: number; eventId: number }[] = [];
  let nextEventId = 1;
  bridge.handlers.set("plugin:event|listen", (args) => {
    const eventId = nextEventId++;
    listeners.push({ event: args.event as string, handler: args.handler as number, eventId });
    return eventId;
  });
  bridge.handlers.set("plugin:event|unlisten", (args) => {
    const at = listeners.findIndex((l) => l.eventId === args.eventId);
    if (at >= 0) listeners.splice(at, 1);
    return null;
  });
  return {
    send(event, payload) {
      for (const l of listeners.filter((l) => l.event === event)) {
        bridge.deliver(l.handler, { event, id: l.eventId, payload });
      }
    },
    count: (event) => listeners.filter((l) => l.event === event).length,
  };
}

export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
