import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockBridge, type MockBridge } from "../../shared/testing/mockBridge";
import { decideStartRoute } from "./routing";
import { compareVersions, collectNotes, parseVersion, pickReleaseNote } from "./whatsNew";

let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  delete window.__VUMO_BRIDGE__;
});

const fail = (error: unknown) => () => {
  throw error;
};

describe("start-up routing", () => {
  type Case = {
    name: string;
    platform?: string;
    settings: unknown;
    retired?: unknown;
    permission?: unknown;
    route: string;
    migration: string | null;
    showsWindow: boolean;
  };
  const cases: Case[] = [
    { name: "fresh installation", settings: { onboarding_completed: false }, route: "flow", migration: null, showsWindow: false },
    { name: "settings error answer", settings: fail("no store"), route: "flow", migration: null, showsWindow: false },
    { name: "settings bridge failure", settings: fail(new Error("gone")), route: "flow", migration: null, showsWindow: false },
    { name: "finished, model current", settings: { onboarding_completed: true, selected_model: "tiny" }, retired: [{ id: "old" }], route: "done", migration: null, showsWindow: false },
    { name: "finished, model retired", settings: { onboarding_completed: true, selected_model: "old" }, retired: [{ id: "old" }], route: "migration", migration: "old", showsWindow: true },
    { name: "no selected model", settings: { onboarding_completed: true }, retired: [{ id: "" }], route: "migration", migration: "", showsWindow: true },
    { name: "retired list fails", settings: { onboarding_completed: true }, retired: fail("io error"), route: "flow", migration: null, showsWindow: false },
    { name: "windows, access denied", platform: "windows", settings: { onboarding_completed: true, selected_model: "old" }, retired: [{ id: "old" }], permission: { supported: true, overall_access: "denied" }, route: "permissions", migration: "old", showsWindow: true },
    { name: "windows, access allowed", platform: "windows", settings: { onboarding_completed: true }, retired: [], permission: { supported: true, overall_access: "allowed" }, route: "done", migration: null, showsWindow: false },
    { name: "windows, check fails", platform: "windows", settings: { onboarding_completed: true }, retired: [], permission: fail("registry"), route: "done", migration: null, showsWindow: false },
    { name: "linux never asks for permission", settings: { onboarding_completed: true }, retired: [], permission: { supported: true, overall_access: "denied" }, route: "done", migration: null, showsWindow: false },
  ];

  it.each(cases)("$name → $route", async (c) => {
    const answer = (value: unknown) => (typeof value === "function" ? (value as () => unknown) : () => value);
    bridge.os.platform = c.platform ?? "linux";
    bridge.handlers.set("get_app_settings", answer(c.settings));
    bridge.handlers.set("get_retired_models", answer(c.retired ?? []));
    bridge.handlers.set("get_windows_microphone_permission_status", answer(c.permission));
    bridge.handlers.set("show_main_window_command", fail("no window"));
    await expect(decideStartRoute()).resolves.toEqual({ route: c.route, migrationModelId: c.migration });
    expect(bridge.calls.some((call) => call.cmd === "show_main_window_command")).toBe(c.showsWindow);
  });
});

describe("release notes", () => {
  it.each([
    ["0.9.2", { major: 0, minor: 9, patch: 2 }],
    [" v1.2.3-beta.1 ", { major: 1, minor: 2, patch: 3 }],
    ["V10.0.7", { major: 10, minor: 0, patch: 7 }],
    ["1.2", null],
    ["", null],
    ["vv1.2.3", null],
  ])("reads %j as %j", (text, version) => {
    expect(parseVersion(text)).toEqual(version);
  });

  it("compares by major, minor, patch and treats unreadable versions as equal", () => {
    expect(compareVersions("0.10.0", "0.9.9")).toBeGreaterThan(0);
    expect(compareVersions("1.0.0", "1.0.1")).toBeLessThan(0);
    expect(compareVersions("v1.0.0-rc1", "1.0.0")).toBe(0);
    expect(compareVersions("junk", "1.0.0")).toBe(0);
  });

  const notes = collectNotes({
    "../../release-notes/0.8.4.md": "a",
    "../../release-notes/0.9.0.md": "b",
    "../../release-notes/1.0.0.md": "c",
    "../../release-notes/README.md": "not a note",
  });

  it.each([
    ["0.9.2", "0.8.0", "0.9.0"],
    ["0.9.2", "0.9.0", null],
    ["0.9.0", "0.9.0", null],
    ["v0.9.2-beta", "", "0.9.0"],
    ["0.9.2", "garbage", "0.9.0"],
    ["0.8.9", "0.1.0", "0.8.4"],
    ["not a version", "0.1.0", null],
    ["2.0.0", "0.9.0", "1.0.0"],
  ])("running %s, last seen %j → %s", (current, lastSeen, version) => {
    expect(pickReleaseNote(current, lastSeen, notes)?.version ?? null).toBe(version);
  });

  it("collects only files named after a version", () => {
    expect(notes.map((n) => n.version).sort()).toEqual(["0.8.4", "0.9.0", "1.0.0"]);
  });
});
