// The notice glyph shared by the notices display and the recording overlay:
// a disc in the current text colour with an exclamation mark cut out in the
// background colour. Decorative: hidden from assistive technology.
export function NoticeGlyph({ className, ...data }: { className?: string; [data: `data-${string}`]: string }) {
  return (
    <svg
      {...data}
      width="16"
      height="16"
      viewBox="0 0 16 16"
      aria-hidden="true"
      focusable="false"
      className={className}
    >
      <circle cx="8" cy="8" r="8" fill="currentColor" />
      <line
        x1="8"
        y1="4"
        x2="8"
        y2="8.6"
        stroke="var(--color-background)"
        strokeWidth="2"
        strokeLinecap="round"
      />
      <line
        x1="8"
        y1="11.8"
        x2="8"
        y2="11.8"
        stroke="var(--color-background)"
        strokeWidth="2.2"
        strokeLinecap="round"
      />
    </svg>
  );
}
