// The onboarding steps in order; the main page's root checks a preview step
// against them without loading onboarding itself.
export const STEPS = ["welcome", "permissions", "model", "demo", "try", "done"] as const;
export type Step = (typeof STEPS)[number];
