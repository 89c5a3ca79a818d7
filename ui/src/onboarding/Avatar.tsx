// The application's avatar: a drawn face in the product's speech bubble.

export function Avatar({ size = 54, wave = false, five = false }: { size?: number; wave?: boolean; five?: boolean }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 64 64"
      aria-hidden="true"
      className={`${wave ? "motion-safe:animate-bounce" : ""} ${five ? "motion-safe:animate-pulse" : ""}`}
      style={wave ? { animationIterationCount: 2 } : undefined}
    >
      <path
        d="M8 16a10 10 0 0 1 10-10h28a10 10 0 0 1 10 10v20a10 10 0 0 1-10 10H30l-12 11v-11a10 10 0 0 1-10-10z"
        fill="var(--color-logo-primary)"
        stroke="var(--color-mascot-line)"
        strokeWidth="2.5"
        strokeLinejoin="round"
      />
      <circle cx="24" cy="24" r="3.2" fill="var(--color-mascot-line)" />
      <circle cx="40" cy="24" r="3.2" fill="var(--color-mascot-line)" />
      <path d="M25 32q7 6 14 0" fill="none" stroke="var(--color-mascot-line)" strokeWidth="2.5" strokeLinecap="round" />
    </svg>
  );
}
