// Release notes compiled into the application and the rule that picks the one
// to show after an update.

export interface ReleaseNote {
  version: string;
  markdown: string;
}

export interface Version {
  major: number;
  minor: number;
  patch: number;
}

export function parseVersion(text: string | null | undefined): Version | null {
  if (typeof text !== "string") return null;
  const match = /^[vV]?(\d+)\.(\d+)\.(\d+)/.exec(text.trim());
  if (!match) return null;
  return { major: Number(match[1]), minor: Number(match[2]), patch: Number(match[3]) };
}

// Negative, zero or positive as a is lower, equal or higher; unreadable
// versions compare equal.
export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  return x.major - y.major || x.minor - y.minor || x.patch - y.patch;
}

// Notes collected at build time: every "<version>.md" of the release-notes
// folder (its README is not a note).
export function collectNotes(files: Record<string, string>): ReleaseNote[] {
  return Object.entries(files).flatMap(([path, markdown]) => {
    const version = path.split("/").pop()!.replace(/\.md$/, "");
    return parseVersion(version) && /^\d+\.\d+\.\d+/.test(version) ? [{ version, markdown }] : [];
  });
}

export const RELEASE_NOTES: ReleaseNote[] = collectNotes(
  import.meta.glob<string>("../../release-notes/*.md", {
    eager: true,
    query: "?raw",
    import: "default",
  }),
);

function highest(notes: ReleaseNote[]): ReleaseNote | null {
  return notes.reduce<ReleaseNote | null>(
    (best, note) => (best === null || compareVersions(note.version, best.version) > 0 ? note : best),
    null,
  );
}

// The newest note not newer than the running version and newer than the one
// last seen (all of them when the last seen version is unreadable).
export function pickReleaseNote(
  currentVersion: string,
  lastSeenVersion: string,
  notes: ReleaseNote[] = RELEASE_NOTES,
): ReleaseNote | null {
  if (!parseVersion(currentVersion)) return null;
  let candidates = notes.filter((note) => compareVersions(note.version, currentVersion) <= 0);
  if (parseVersion(lastSeenVersion)) {
    candidates = candidates.filter((note) => compareVersions(note.version, lastSeenVersion) > 0);
  }
  return highest(candidates);
}

export function latestReleaseNote(notes: ReleaseNote[] = RELEASE_NOTES): ReleaseNote | null {
  return highest(notes);
}
