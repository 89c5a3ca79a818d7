// Recording overlay page: the theme first (stored copy, then the setting, then
// every "theme-changed"), the report of the drawn card to the native window,
// then the overlay itself.
import "./overlay.css";
import "../../shared/i18n";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { listen } from "../../shared/bridge";
import { applyTheme, startTheme, type Theme } from "../../shared/theme";
import { reportCardShape } from "./cardShape";
import { Overlay } from "./Overlay";

void startTheme();
listen<Theme>("theme-changed", (event) => applyTheme(event.payload)).catch((error) =>
  console.error("Failed to listen for theme changes:", error),
);
window.addEventListener("contextmenu", (event) => event.preventDefault());
reportCardShape();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Overlay />
  </StrictMode>,
);
