// Main window page. Before the first render: the platform mark, then the
// theme (stored copy at once, the setting when it arrives).
import "../styles/main.css";
import "../shared/i18n";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { platform } from "../shared/bridge";
import { startTheme } from "../shared/theme";
import { App } from "./App";

try {
  document.documentElement.dataset.platform = platform();
} catch (error) {
  console.warn("Failed to read the platform:", error);
}
void startTheme();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
