import { Children, type ReactNode } from "react";

// A group of rows: an optional small upper-case heading and description, and
// a bordered box whose rows are separated by dividers.
export function SettingSection({
  title,
  description,
  children,
}: {
  title?: ReactNode;
  description?: ReactNode;
  children: ReactNode;
}) {
  const rows = Children.toArray(children);
  return (
    <section className="flex flex-col gap-2">
      {(title || description) && (
        <header className="px-1">
          {title && (
            <h2 className="text-(length:--text-label) font-semibold tracking-wide text-(--color-ink-2) uppercase">
              {title}
            </h2>
          )}
          {description && (
            <p className="text-(length:--text-small) text-(--color-ink-2)">{description}</p>
          )}
        </header>
      )}
      <div className="divide-y divide-(--color-line) rounded-(--radius-card) border border-(--color-line)">
        {rows}
      </div>
    </section>
  );
}

// The body of a settings page: a centred column of sections.
export function SettingsPageBody({ children }: { children: ReactNode }) {
  return <div className="mx-auto flex w-full max-w-3xl flex-col gap-6">{children}</div>;
}
