import { Cog, Cpu, FlaskConical, History, Info, Sparkles } from "lucide-react";
import type { ComponentType } from "react";
import type { AppSettings } from "../../shared/bindings";
import { ProductGlyph } from "./ProductGlyph";

export type SectionId = "general" | "history" | "models" | "advanced" | "postprocessing" | "debug" | "about";

export interface Section {
  id: SectionId;
  labelKey: string;
  icon: ComponentType<{ size?: number; className?: string }>;
  shown(settings: AppSettings | null): boolean;
}

const always = () => true;

// The sidebar, in order.
export const SECTIONS: Section[] = [
  { id: "general", labelKey: "sidebar.general", icon: ProductGlyph, shown: always },
  { id: "history", labelKey: "sidebar.history", icon: History, shown: always },
  { id: "models", labelKey: "sidebar.models", icon: Cpu, shown: always },
  { id: "advanced", labelKey: "sidebar.advanced", icon: Cog, shown: always },
  {
    id: "postprocessing",
    labelKey: "sidebar.postProcessing",
    icon: Sparkles,
    shown: (s) => s?.post_process_enabled === true,
  },
  { id: "debug", labelKey: "sidebar.debug", icon: FlaskConical, shown: (s) => s?.debug_mode === true },
  { id: "about", labelKey: "sidebar.about", icon: Info, shown: always },
];

export function visibleSections(settings: AppSettings | null): SectionId[] {
  return SECTIONS.filter((section) => section.shown(settings)).map((section) => section.id);
}
