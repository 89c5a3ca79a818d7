import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["shared/**/*.test.ts", "src/**/*.test.tsx", "src/**/*.test.ts", "scripts/**/*.test.ts"],
    restoreMocks: true,
    // Page-level renders take seconds when the shared machine is busy.
    testTimeout: 20_000,
  },
});
