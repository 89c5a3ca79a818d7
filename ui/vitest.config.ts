import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    // Each test file still runs in a fresh context of its own (its modules,
    // globals and DOM), but inside a worker that is kept: the default pool
    // starts a process per file and loads jsdom into it each time, which
    // cost five sixths of the run's processor time.
    pool: "vmForks",
    include: ["shared/**/*.test.ts", "src/**/*.test.tsx", "src/**/*.test.ts", "scripts/**/*.test.ts"],
    restoreMocks: true,
    // Page-level renders take seconds when the shared machine is busy.
    testTimeout: 20_000,
  },
});
