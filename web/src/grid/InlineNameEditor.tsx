import { useEffect, useRef } from "react";

export function InlineNameEditor(props: { initial: string; label: string; onCommit: (name: string) => void; onCancel: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    const text = (ref.current?.value ?? "").trim();
    if (commit && text && text !== props.initial) props.onCommit(text);
    else props.onCancel();
  };
  return (
    <input
      ref={ref}
      className="cv-inline-name"
      defaultValue={props.initial}
      aria-label={props.label}
      spellCheck={false}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") finish(false);
      }}
      onBlur={() => finish(true)}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
    />
  );
}
