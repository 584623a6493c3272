// The building blocks every screen uses: buttons, alerts, badges, cards and the mark.
import { cva, type VariantProps } from "class-variance-authority";
import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";
import type { ButtonHTMLAttributes, HTMLAttributes, ReactNode } from "react";

export const cn = (...inputs: ClassValue[]) => twMerge(clsx(inputs));

export const buttonVariants = cva(
  "inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium transition-colors " +
    "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-brand " +
    "disabled:pointer-events-none disabled:opacity-50 cursor-pointer",
  {
    variants: {
      variant: {
        default: "bg-brand text-on-brand hover:opacity-90",
        destructive: "bg-bad text-white hover:opacity-90",
        outline: "border border-line bg-transparent hover:bg-surface-2",
        secondary: "bg-surface-2 text-ink hover:opacity-90",
        ghost: "bg-transparent hover:bg-surface-2",
        link: "bg-transparent text-brand underline-offset-4 hover:underline",
        danger: "border border-bad text-bad bg-transparent hover:bg-bad/10",
      },
      size: {
        default: "h-9 px-4",
        sm: "h-8 px-3 text-[13px]",
        lg: "h-10 px-6",
        icon: "h-9 w-9",
        "icon-sm": "h-8 w-8",
      },
    },
    defaultVariants: { variant: "default", size: "default" },
  },
);

export function Button({
  className,
  variant,
  size,
  type = "button",
  ...props
}: ButtonHTMLAttributes<HTMLButtonElement> & VariantProps<typeof buttonVariants>) {
  return <button type={type} className={cn(buttonVariants({ variant, size }), className)} {...props} />;
}

export type Tone = "neutral" | "warn" | "bad" | "ok";
const kAlertTones: Record<Tone, string> = {
  neutral: "bg-surface-2",
  warn: "bg-warn/12",
  bad: "bg-bad/12",
  ok: "bg-ok/12",
};
const kDotTones: Record<Tone, string> = { neutral: "bg-muted", warn: "bg-warn", bad: "bg-bad", ok: "bg-ok" };

export function Alert({
  tone = "neutral",
  role = "status",
  children,
  className,
}: {
  tone?: Tone;
  role?: "status" | "alert";
  children: ReactNode;
  className?: string;
}) {
  return (
    <div role={role} className={cn("flex w-full items-start gap-2 rounded-lg px-3 py-2 text-[13px]", kAlertTones[tone], className)}>
      <span aria-hidden className={cn("mt-[5px] h-[7px] w-[7px] shrink-0 rounded-full", kDotTones[tone])} />
      <div className="min-w-0 flex-1">{children}</div>
    </div>
  );
}

export type BadgeTone = "neutral" | "active" | "ok" | "warn" | "bad" | "running";
const kBadgeTones: Record<BadgeTone, string> = {
  neutral: "bg-surface-2 text-muted",
  active: "bg-brand text-on-brand",
  ok: "bg-ok/15 text-ok",
  warn: "bg-warn/15 text-warn",
  bad: "bg-bad/15 text-bad",
  running: "bg-info/15 text-info",
};

// One tab of a tab list; the selected one stands out.
export function Tab({ selected, onSelect, children }: { selected: boolean; onSelect: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={selected}
      onClick={onSelect}
      className={cn("rounded-md px-2.5 py-1 text-sm hover:bg-surface-2", selected && "bg-surface-2 font-medium")}
    >
      {children}
    </button>
  );
}

export function Badge({ tone = "neutral", className, ...props }: HTMLAttributes<HTMLSpanElement> & { tone?: BadgeTone }) {
  return <span className={cn("inline-flex items-center rounded-full px-2 py-0.5 text-xs font-medium", kBadgeTones[tone], className)} {...props} />;
}

export function Card({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("rounded-xl border border-line bg-surface [&>*+*]:border-t [&>*+*]:border-line", className)} {...props} />;
}

export function Mark({ error = false, className }: { error?: boolean; className?: string }) {
  return (
    <span
      aria-hidden
      className={cn(
        "inline-flex h-9 w-9 items-center justify-center rounded-lg font-mono text-sm font-semibold",
        error ? "bg-bad text-white" : "bg-brand text-on-brand",
        className,
      )}
    >
      {error ? "!" : "//"}
    </span>
  );
}

// What a developer or support needs to know about the situation on screen,
// folded away under the user's own text.
export function TechnicalDetails({ children }: { children: ReactNode }) {
  return (
    <details className="text-xs text-muted">
      <summary className="cursor-pointer">Details for support</summary>
      <p className="mt-1 select-text break-words font-mono">{children}</p>
    </details>
  );
}

// A message that may quote terminal commands ('quillmesh …'): each command is
// shown as code on one line, so that it never wraps inside an option and
// reads (and copies) exactly as it must be typed.
export function WithCommands({ text }: { text: string }) {
  const parts = text.split(/'(quillmesh [^']*)'/);
  return (
    <>
      {parts.map((part, index) =>
        index % 2 === 1 ? (
          <code key={index} className="whitespace-nowrap rounded bg-canvas px-1 font-mono text-[0.92em]">
            {part}
          </code>
        ) : (
          part
        ),
      )}
    </>
  );
}
