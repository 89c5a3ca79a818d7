// The main window's shell: sidebar, the page of the active section, footer,
// and the pieces that live only while it is shown.

import { lazy, Suspense, useCallback, useLayoutEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ModelSelector } from "../components/models/ModelSelector";
import { useSettingsStore } from "../stores/settingsStore";
import { DropOverlay } from "./DropOverlay";
import { Footer } from "./Footer";
import { ProductGlyph } from "./ProductGlyph";
import { RenderGuard } from "./RenderGuard";
import { SECTIONS, type SectionId } from "./sections";
import { SecureInputBanner } from "./SecureInputBanner";
import { WhatsNewGate } from "./WhatsNew";

// The sections' pages are loaded when first shown, each with the models
// store's connection to the pages (which brings the model catalogue). Both
// load side by side; the connection is made as its module runs, before the
// page can render.
function sectionPage<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const loading = () =>
    Promise.all([import("../models/pageConnection"), load()]).then(([, page]) => ({ default: page }));
  return lazy(loading);
}

const GeneralPage = sectionPage(() => import("../pages/GeneralPage").then((m) => m.GeneralPage));
const HistoryPage = sectionPage(() => import("../pages/history/HistoryPage").then((m) => m.HistoryPage));
const ModelsPage = sectionPage(() => import("../pages/models/ModelsPage").then((m) => m.ModelsPage));
const AdvancedPage = sectionPage(() => import("../pages/advanced/AdvancedPage").then((m) => m.AdvancedPage));
const PostProcessPage = sectionPage(() =>
  import("../pages/postprocess/PostProcessPage").then((m) => m.PostProcessPage),
);
const DebugPage = sectionPage(() => import("../pages/debug/DebugPage").then((m) => m.DebugPage));
const AboutPage = sectionPage(() => import("../pages/AboutPage").then((m) => m.AboutPage));

export interface ShellActions {
  onPreviewOnboarding: (step: string) => void;
  onRunOnboarding: () => void;
  onRunModelMigration: () => void;
}

export function MainShell({
  dir,
  section,
  onSection,
  ...actions
}: { dir: "ltr" | "rtl"; section: SectionId; onSection: (id: SectionId) => void } & Partial<ShellActions>) {
  const content = useRef<HTMLDivElement>(null);
  const showHistory = useCallback(() => onSection("history"), [onSection]);

  // Each section starts at the top, before it is painted.
  useLayoutEffect(() => {
    content.current?.scrollTo?.({ top: 0 });
  }, [section]);

  return (
    <div dir={dir} className="flex h-screen cursor-default flex-col select-none">
      <RenderGuard context="What's New">
        <WhatsNewGate />
      </RenderGuard>
      <div className="flex min-h-0 flex-1">
        <Sidebar active={section} onSelect={onSection} />
        <div className="flex min-w-0 flex-1 flex-col">
          <div ref={content} className="min-h-0 flex-1 overflow-y-auto" data-testid="content">
            <div className={`mx-auto flex w-full max-w-3xl flex-col gap-4 p-4 ${section === "models" ? "h-full" : ""}`}>
              <SecureInputBanner />
              <Page section={section} onSection={onSection} {...actions} />
            </div>
            {/* Room to scroll the page's end out from under the notice cards. */}
            <div aria-hidden="true" className="flex-none" style={{ height: "var(--notices-cover, 0px)" }} />
          </div>
        </div>
      </div>
      <Footer onShowHistory={showHistory} modelSelector={<ModelSelector />} />
      <DropOverlay onDropped={showHistory} />
    </div>
  );
}

// The page of a section, marked with the section it shows.
function Page({
  section,
  ...actions
}: { section: SectionId; onSection: (id: SectionId) => void } & Partial<ShellActions>): ReactNode {
  return (
    <div data-section={section} className="contents">
      <Suspense fallback={null}>
        <SectionPage section={section} {...actions} />
      </Suspense>
    </div>
  );
}

function SectionPage({
  section,
  onSection,
  ...actions
}: { section: SectionId; onSection: (id: SectionId) => void } & Partial<ShellActions>): ReactNode {
  switch (section) {
    case "models":
      return <ModelsPage onChangeLanguages={() => onSection("general")} />;
    case "general":
      return <GeneralPage />;
    case "history":
      return <HistoryPage />;
    case "advanced":
      return <AdvancedPage />;
    case "postprocessing":
      return <PostProcessPage />;
    case "debug":
      return <DebugPage {...actions} />;
    case "about":
      return <AboutPage />;
    default:
      return null;
  }
}

function Sidebar({ active, onSelect }: { active: SectionId; onSelect: (id: SectionId) => void }) {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  return (
    // As wide as the longest label needs, within bounds: a longer label
    // breaks between its words rather than being cut.
    <nav className="flex w-fit min-w-40 max-w-52 flex-none flex-col border-e border-(--color-line) px-2">
      <div className="my-4 flex w-[120px] items-center gap-2 self-center text-(--color-logo-primary)">
        <ProductGlyph size={32} />
        <span className="text-xl font-semibold text-(--color-text)" style={{ fontFamily: "var(--font-display)" }}>
          Vumo
        </span>
      </div>
      <div className="flex flex-col gap-1 border-t border-(--color-line) pt-2">
        {SECTIONS.filter((s) => s.shown(settings)).map(({ id, labelKey, icon: Icon }) => {
          const label = t(labelKey);
          const selected = id === active;
          return (
            <button
              key={id}
              type="button"
              title={label}
              aria-current={selected ? "page" : undefined}
              data-section-item={id}
              className={`flex items-center gap-2 rounded-(--radius-control) p-2 text-start text-(length:--text-small) font-medium ${
                selected ? "bg-(--color-logo-primary)/80" : "opacity-85 hover:bg-(--color-line) hover:opacity-100"
              }`}
              onClick={() => onSelect(id)}
            >
              <Icon size={24} className="flex-none" />
              <span className="min-w-0 break-words">{label}</span>
            </button>
          );
        })}
      </div>
    </nav>
  );
}

export function useSection() {
  return useState<SectionId>("general");
}
