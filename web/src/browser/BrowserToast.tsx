import { Toast } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import type { ToastState } from "./useToast";

/** The browser's one toast, with its Undo and its other action when it has them. */
export function BrowserToast({ toast, onDismiss }: { toast: ToastState | null; onDismiss: (key: string) => void }) {
  const { t } = useTranslation();
  if (!toast) return null;
  const actions = [...(toast.undo ? [{ label: t("library.toastUndo"), onClick: toast.undo }] : []), ...(toast.extra ? [toast.extra] : [])];
  return (
    <div className="cv-toasts">
      <Toast key={toast.key} message={toast.message} actions={actions.length > 0 ? actions : undefined} onDismiss={() => onDismiss(toast.key)} />
    </div>
  );
}
