// The component kit every screen draws with.
import { AlertCircle, Check, X } from "lucide-react";
import {
  forwardRef,
  useEffect,
  useEffectEvent,
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type ReactNode,
} from "react";
import { useTranslation } from "../i18n/useTranslation";

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(" ");

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: "primary" | "secondary" | "tertiary" | "destructive";
  size?: "sm" | "md" | "lg";
  isLoading?: boolean;
  leftIcon?: ReactNode;
  rightIcon?: ReactNode;
};

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "md", isLoading = false, leftIcon, rightIcon, className, disabled, children, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type="button"
      {...rest}
      className={cx("cv-button", `cv-button--${variant}`, `cv-button--${size}`, isLoading && "cv-button--loading", className)}
      disabled={disabled || isLoading}
      aria-busy={isLoading || undefined}
    >
      {isLoading ? <span className="cv-button__spinner" aria-hidden="true" /> : leftIcon}
      {children !== undefined && <span className="cv-button__label">{children}</span>}
      {!isLoading && rightIcon}
    </button>
  );
});

export type Segment = { id: string; label: string; icon?: ReactNode; count?: number; disabled?: boolean; title?: string };

export function SegmentedControl(props: {
  segments: Segment[];
  value: string;
  onChange: (id: string) => void;
  size?: "md" | "sm";
  className?: string;
  ariaLabel?: string;
}) {
  const { segments, value, onChange, size = "md", className } = props;
  return (
    <div role="tablist" aria-label={props.ariaLabel} className={cx("cv-segmented-control", `cv-segmented-control--${size}`, className)}>
      {segments.map((s) => (
        <button
          key={s.id}
          type="button"
          role="tab"
          aria-selected={s.id === value}
          disabled={s.disabled}
          title={s.title}
          className={cx("cv-segment-btn", s.id === value && "cv-segment-btn--active")}
          onClick={() => onChange(s.id)}
        >
          {s.icon && <span className="cv-segment-icon">{s.icon}</span>}
          <span className="cv-segment-label" data-label={s.label}>
            {s.label}
          </span>
          {s.count !== undefined && <span className="cv-segment-badge">{s.count}</span>}
        </button>
      ))}
    </div>
  );
}

export type RadioOption = { value: string; label: string; description?: string; preview?: string; disabled?: boolean };

export function RadioGroup(props: {
  name: string;
  options: RadioOption[];
  value: string;
  onChange: (v: string) => void;
  direction?: "vertical" | "horizontal";
  className?: string;
}) {
  const { name, options, value, onChange, direction = "vertical", className } = props;
  return (
    <div role="radiogroup" className={cx("cv-radiogroup", `cv-radiogroup--${direction}`, className)}>
      {options.map((o) => (
        <label key={o.value} className={cx("cv-radio-item", o.disabled && "is-off")}>
          <input
            className="cv-radio-input"
            type="radio"
            name={name}
            value={o.value}
            checked={o.value === value}
            disabled={o.disabled}
            onChange={() => onChange(o.value)}
          />
          <span className="cv-radio-circle">
            <span className="cv-radio-dot" />
          </span>
          <span className="cv-radio-content">
            <span className="cv-radio-header">
              <span className="cv-radio-label">{o.label}</span>
              {o.preview && <span className="cv-radio-preview">{o.preview}</span>}
            </span>
            {o.description && <span className="cv-radio-desc">{o.description}</span>}
          </span>
        </label>
      ))}
    </div>
  );
}

export function ProgressBar(props: {
  value?: number | null;
  status?: "accent" | "success" | "warning" | "danger";
  size?: "sm" | "md" | "lg";
  showLabel?: boolean;
  label?: string;
  className?: string;
}) {
  const { status = "accent", size = "md", showLabel = false, label, className } = props;
  const determinate = typeof props.value === "number" && Number.isFinite(props.value);
  const v = determinate ? Math.min(100, Math.max(0, props.value as number)) : undefined;
  return (
    <div className={cx("cv-progress-wrapper", className)}>
      {(label || (showLabel && determinate)) && (
        <div className="cv-progress-header">
          {label && <span className="cv-progress-label">{label}</span>}
          {showLabel && determinate && <span className="cv-progress-percentage">{Math.round(v!)}%</span>}
        </div>
      )}
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={v}
        className={cx("cv-progressbar", `cv-progressbar--${size}`, `cv-progressbar--${status}`, !determinate && "is-indeterminate")}
      >
        <div className="cv-progressbar__fill" style={determinate ? { width: `${v}%` } : undefined} />
      </div>
    </div>
  );
}

export function EmptyState(props: { icon?: ReactNode; title: string; description?: string; action?: ReactNode; className?: string }) {
  return (
    <div className={cx("cv-state", "cv-state--empty", props.className)}>
      {props.icon && <div className="cv-state__icon">{props.icon}</div>}
      <h2 className="cv-state__title">{props.title}</h2>
      {props.description && <p className="cv-state__desc">{props.description}</p>}
      {props.action && <div className="cv-state__actions">{props.action}</div>}
    </div>
  );
}

/** `detail`: the system's own text of the failure, in small print under the page's words. */
export function ErrorState(props: { title: string; description?: string; detail?: string; actions?: ReactNode; className?: string }) {
  return (
    <div className={cx("cv-state", "cv-state--error", props.className)} role="alert">
      <div className="cv-state__icon">
        <AlertCircle size={24} />
      </div>
      <h2 className="cv-state__title">{props.title}</h2>
      {props.description && <p className="cv-state__desc">{props.description}</p>}
      {props.detail && <small className="cv-failure__detail">{props.detail}</small>}
      {props.actions && <div className="cv-state__actions">{props.actions}</div>}
    </div>
  );
}

export function ConfirmDialog(props: {
  isOpen: boolean;
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  isDestructive?: boolean;
  /** The question is not whole yet (a choice inside it is still to make): the confirm button waits. */
  confirmDisabled?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  const confirmRef = useRef<HTMLButtonElement>(null);
  // The keys answer through the newest callbacks without the listener being put back on every render.
  const cancel = useEffectEvent(() => props.onCancel());
  const confirm = useEffectEvent(() => props.onConfirm());
  useEffect(() => {
    if (!props.isOpen) return;
    confirmRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        cancel();
      } else if (e.key === "Enter") {
        // Enter answers with the focused button, as on every desktop. A held Enter that started before the dialog
        // opened must not answer it: its repeats are swallowed here, before a focused button could act on them.
        e.preventDefault();
        e.stopPropagation();
        if (e.repeat) return;
        const focused = document.activeElement;
        if (focused instanceof HTMLButtonElement && focused.dataset.role === "cancel") cancel();
        else confirm();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [props.isOpen]);
  if (!props.isOpen) return null;
  return (
    <div className="cv-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onCancel()}>
      <div className="cv-dialog" role="dialog" aria-modal="true" aria-labelledby="cv-dialog-title" onMouseDown={(e) => e.stopPropagation()}>
        <h2 id="cv-dialog-title" className="cv-dialog__title">
          {props.title}
        </h2>
        <p className="cv-dialog__message">{props.message}</p>
        {props.children}
        <div className="cv-dialog__actions">
          <Button data-role="cancel" onClick={props.onCancel}>
            {props.cancelLabel ?? t("dialogs.cancel")}
          </Button>
          <Button ref={confirmRef} variant={props.isDestructive ? "destructive" : "primary"} disabled={props.confirmDisabled} onClick={props.onConfirm}>
            {props.confirmLabel ?? t("dialogs.confirm")}
          </Button>
        </div>
      </div>
    </div>
  );
}

export type MenuItem = { id: string; label: string; onSelect: () => void; separatorBefore?: boolean };

export function ContextMenu(props: { x: number; y: number; items: MenuItem[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: props.x, top: props.y });
  const onClose = useEffectEvent(() => props.onClose());

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const left = Math.max(8, Math.min(props.x, window.innerWidth - r.width - 8));
    const top = Math.max(8, Math.min(props.y, window.innerHeight - r.height - 8));
    setPos({ left, top });
  }, [props.x, props.y, props.items.length]);

  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>("[role=menuitem]")?.focus();
    const outside = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        onClose();
      }
    };
    const blur = () => onClose();
    window.addEventListener("mousedown", outside, true);
    window.addEventListener("contextmenu", outside, true);
    window.addEventListener("keydown", key, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("mousedown", outside, true);
      window.removeEventListener("contextmenu", outside, true);
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("blur", blur);
    };
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    const items = [...(ref.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const n = items.length;
      const next = e.key === "ArrowDown" ? (i + 1 + n) % n : (i - 1 + n) % n;
      items[next]?.focus();
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      e.stopPropagation();
      items[i]?.click();
    }
  };

  return (
    <div
      ref={ref}
      className="cv-context-menu"
      role="menu"
      style={{ left: pos.left, top: pos.top }}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => e.preventDefault()}
    >
      {props.items.map((item) => (
        <div key={item.id}>
          {item.separatorBefore && <div className="cv-context-menu__sep" role="separator" />}
          <button
            type="button"
            role="menuitem"
            className="cv-context-menu__item"
            onClick={() => {
              props.onClose();
              item.onSelect();
            }}
          >
            {item.label}
          </button>
        </div>
      ))}
    </div>
  );
}

export type ToastAction = { label: string; onClick: () => void };

export function Toast(props: { message: string; actions?: ToastAction[]; duration?: number; onDismiss: () => void; className?: string }) {
  const { t } = useTranslation();
  const { message, duration = 6000 } = props;
  const dismiss = useEffectEvent(() => props.onDismiss());
  useEffect(() => {
    if (duration <= 0) return;
    const id = setTimeout(() => dismiss(), duration);
    return () => clearTimeout(id);
  }, [message, duration]);
  return (
    <div className={cx("cv-toast", props.className)} role="status">
      <span className="cv-toast__message">{message}</span>
      {(props.actions ?? []).map((a) => (
        <button
          key={a.label}
          type="button"
          className="cv-toast__action"
          onClick={() => {
            props.onDismiss();
            a.onClick();
          }}
        >
          {a.label}
        </button>
      ))}
      <button type="button" className="cv-toast__close" aria-label={t("common.close")} onClick={props.onDismiss}>
        <X size={14} />
      </button>
    </div>
  );
}

export { Check, cx };
