import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["shared/**/*.test.ts", "src/**/*.test.tsx", "src/**/*.test.ts"],
    restoreMocks: true,
    // Tests that render the whole main window are slow on a busy machine.
    testTimeout: 20_000,
  },
});
