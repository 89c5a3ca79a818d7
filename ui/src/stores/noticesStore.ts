// Notices of the main window: the native side's active notices and the
// interface's own local ones, which of them pop up as toasts, and whether the
// panel listing all of them is open.

import { createStore, useStore } from "zustand";
import { commands, events, type Notice, type NoticeLevel } from "../../shared/bindings";
import { listen } from "../../shared/bridge";

// Sent when the user chooses the tray's notice line: the panel opens, where
// each notice says what happened, not only its title.
export const SHOW_NOTICES_EVENT = "show-notices";

export interface NoticeAction {
  label: string;
  onClick: () => void;
}

// A local notice may also only inform ("info"): nothing went wrong, and it
// carries neither the error nor the warning colour, nor counts as either.
export type LocalNoticeLevel = NoticeLevel | "info";

export interface LocalNotice {
  id: string;
  level: LocalNoticeLevel;
  title: string;
  // The title's translation key, when the title is one of the interface's
  // own texts: the card translates it as it is drawn, so that it follows a
  // change of the interface language.
  titleKey?: string;
  detail?: string;
  action?: NoticeAction;
  // Raised with a key: stays until closed or cleared by its owner.
  kept: boolean;
}

export interface NotifyOptions {
  // The title, or its translation key as `titleKey` (the id is then the key).
  title?: string;
  titleKey?: string;
  detail?: string;
  level?: LocalNoticeLevel;
  action?: NoticeAction;
  key?: string;
}

export interface NoticesState {
  notices: Notice[];
  local: LocalNotice[];
  toasts: string[];
  panelOpen: boolean;
  footerShown: boolean;
  initialized: boolean;
  initialize(): Promise<void>;
  notify(options: NotifyOptions): void;
  openPanel(): void;
  hide(): void;
  dismiss(notice: Notice): void;
  clearLocal(id: string): void;
  setFooterShown(shown: boolean): void;
}

type Parts = Pick<NoticesState, "notices" | "local" | "toasts" | "panelOpen">;

// Drops toasts of notices that no longer exist; closes an empty panel.
function normalise<T extends Parts>(state: T): T {
  const ids = new Set([...state.local.map((n) => n.id), ...state.notices.map((n) => n.source)]);
  const toasts = state.toasts.filter((id) => ids.has(id));
  const panelOpen = state.panelOpen && ids.size > 0;
  return { ...state, toasts, panelOpen };
}

export function createNoticesStore() {
  return createStore<NoticesState>()((set, get) => ({
    notices: [],
    local: [],
    toasts: [],
    panelOpen: false,
    footerShown: false,
    initialized: false,

    async initialize() {
      if (get().initialized) return;
      set({ initialized: true });
      let eventArrived = false;
      try {
        await events.noticesChanged.listen(({ payload }) => {
          eventArrived = true;
          set((state) => {
            let toasts = state.toasts;
            if (payload.raised && !state.panelOpen && !toasts.includes(payload.raised.source)) {
              toasts = [...toasts, payload.raised.source];
            }
            return normalise({ ...state, toasts, notices: payload.notices });
          });
        });
      } catch (error) {
        console.error("Failed to listen for notices:", error);
      }
      try {
        await listen(SHOW_NOTICES_EVENT, () => get().openPanel());
      } catch (error) {
        console.error("Failed to listen for the tray's notice line:", error);
      }
      try {
        const active = await commands.getActiveNotices();
        // An event that came first is newer than this answer.
        if (!eventArrived) set((state) => normalise({ ...state, notices: active }));
      } catch (error) {
        console.error("Failed to load active notices:", error);
      }
    },

    notify({ title = "", titleKey, detail, level = "error", action, key }) {
      const id = key ?? `${titleKey ?? title}|${detail ?? ""}`;
      const notice: LocalNotice = { id, level, title, titleKey, detail, action, kept: key !== undefined };
      set((state) => {
        const local = [notice, ...state.local.filter((n) => n.id !== id)];
        const toasts =
          state.panelOpen || state.toasts.includes(id) ? state.toasts : [...state.toasts, id];
        return normalise({ ...state, local, toasts });
      });
    },

    openPanel() {
      set({ panelOpen: true, toasts: [] });
      set((state) => normalise(state));
    },

    hide() {
      set((state) => ({
        panelOpen: false,
        toasts: [],
        local: state.local.filter((n) => n.kept),
      }));
    },

    dismiss(notice) {
      commands
        .dismissNotice(notice.source, notice.code)
        .catch((error) => console.error("Failed to dismiss notice:", error));
    },

    clearLocal(id) {
      set((state) => normalise({ ...state, local: state.local.filter((n) => n.id !== id) }));
    },

    setFooterShown(shown) {
      set({ footerShown: shown });
    },
  }));
}

export const noticesStore = createNoticesStore();

export function useNotices<T>(select: (state: NoticesState) => T): T {
  return useStore(noticesStore, select);
}

export function notify(options: NotifyOptions): void {
  noticesStore.getState().notify(options);
}
