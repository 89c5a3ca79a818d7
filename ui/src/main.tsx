// Main window page. Before the first render: the platform mark, the theme
// (stored copy at once, the setting when it arrives), and the long-lived
// stores; the settings store is started by its first user, the root. The
// settings pages' view of the models store comes with the first page
// (models/pageConnection).
import "../styles/main.css";
import { applyStartLanguage } from "../shared/i18n";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { platform } from "../shared/bridge";
import { startTheme } from "../shared/theme";
import { App } from "./App";
import { jobsStore } from "./stores/jobsStore";
import { modelsStore } from "./stores/modelsStore";
import { noticesStore } from "./stores/noticesStore";

if (typeof Object.hasOwn !== "function") {
  Object.defineProperty(Object, "hasOwn", {
    value: (object: object, key: PropertyKey) => Object.prototype.hasOwnProperty.call(object, key),
    configurable: true,
    writable: true,
  });
}

try {
  document.documentElement.dataset.platform = platform();
} catch (error) {
  console.warn("Failed to read the platform:", error);
}
void startTheme();

void modelsStore.getState().initialize();
void jobsStore.getState().initialize();
void noticesStore.getState().initialize();

// The first render comes once the interface language's texts are loaded (a
// local chunk, asked of no command): the shell's sidebar (or onboarding's
// frame) draws in its language while the first page's chunk still loads,
// and the page fills in when it arrives.
void applyStartLanguage().finally(() =>
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
