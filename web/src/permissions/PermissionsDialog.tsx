import { AlertTriangle, Check, Download, FileText, Folder, HardDrive, Image, Monitor, RefreshCw, ShieldAlert, ShieldCheck } from "lucide-react";
import { useEffect } from "react";
import { Button } from "../components/kit";
import { useTranslation } from "../i18n/useTranslation";
import { accessBadge, permissionStore, type FolderAccessItem } from "./permissionStore";
import "./permissions.css";

function FolderIcon({ id }: { id: string }) {
  const size = 18;
  switch (id) {
    case "volumes":
      return <HardDrive size={size} />;
    case "documents":
      return <FileText size={size} />;
    case "pictures":
      return <Image size={size} />;
    case "desktop":
      return <Monitor size={size} />;
    case "library":
      return <Folder size={size} />;
    default:
      return <Download size={size} />;
  }
}

function FolderRow({ item }: { item: FolderAccessItem }) {
  const { t } = useTranslation();
  const badge = accessBadge(item);
  return (
    <li className="cv-perm__item" data-id={item.id}>
      <span className="cv-perm__item-icon">
        <FolderIcon id={item.id} />
      </span>
      <span className="cv-perm__item-text">
        <strong className="cv-perm__item-name">{item.name}</strong>
        <code className="cv-perm__item-path">{item.path}</code>
        <span className="cv-perm__item-desc" title={item.description}>
          {item.description}
        </span>
      </span>
      <span className={`cv-perm__badge cv-perm__badge--${badge}`}>
        {badge === "granted" && <Check size={12} aria-hidden="true" />}
        {badge === "granted"
          ? t("permissions.statusGranted")
          : badge === "denied"
            ? t("permissions.statusDenied")
            : t("permissions.statusChecking")}
      </span>
    </li>
  );
}

export function PermissionsDialog() {
  const { t } = useTranslation();
  const { isOpen, isLoading, isRequesting, summary, closeModal, checkStatus, requestAccess, openSettings } = permissionStore();

  useEffect(() => {
    if (isOpen && !summary) checkStatus().catch(() => {});
  }, [isOpen, summary, checkStatus]);

  if (!isOpen) return null;
  const granted = summary?.all_granted ?? false;
  const denied = summary?.any_denied ?? false;
  const busy = isLoading || isRequesting;

  return (
    <div className="cv-perm-backdrop">
      <div className="cv-perm" role="dialog" aria-modal="true" aria-labelledby="cv-perm-title">
        <header className="cv-perm__header">
          <span className={`cv-perm__shield cv-perm__shield--${granted ? "ok" : "alert"}`} data-granted={granted}>
            {granted ? <ShieldCheck size={28} /> : <ShieldAlert size={28} />}
          </span>
          <div>
            <h2 id="cv-perm-title" className="cv-perm__title">
              {t("permissions.title")}
            </h2>
            <p className="cv-perm__subtitle">{t("permissions.subtitle")}</p>
          </div>
        </header>
        {denied && (
          <div className="cv-perm__alert" role="alert">
            <AlertTriangle size={18} aria-hidden="true" />
            <div className="cv-perm__alert-text">
              <strong>{t("permissions.statusDenied")}</strong>
              <span>{t("permissions.helpTip")}</span>
            </div>
            <Button size="sm" onClick={() => void openSettings()}>
              {t("permissions.openSettingsBtn")}
            </Button>
          </div>
        )}
        {summary ? (
          <ul className="cv-perm__list">
            {summary.items.map((item) => (
              <FolderRow key={`${item.id}:${item.path}`} item={item} />
            ))}
          </ul>
        ) : (
          isLoading && <p className="cv-perm__checking">{t("permissions.statusChecking")}</p>
        )}
        <footer className="cv-perm__footer">
          <div className="cv-perm__footer-left">
            <Button variant="tertiary" disabled={busy} leftIcon={<RefreshCw size={14} />} onClick={() => void checkStatus().catch(() => {})}>
              {t("permissions.recheckBtn")}
            </Button>
            {denied && <Button onClick={() => void openSettings()}>{t("permissions.openSettingsBtn")}</Button>}
          </div>
          <div className="cv-perm__footer-right">
            <Button onClick={closeModal}>{granted ? t("common.close") : t("common.skip")}</Button>
            {granted ? (
              <Button variant="primary" onClick={closeModal}>
                {t("common.continue") + " →"}
              </Button>
            ) : (
              <Button variant="primary" disabled={isRequesting} onClick={() => void requestAccess().catch(() => {})}>
                {isRequesting ? (
                  <>
                    <span className="cv-button__spinner" aria-hidden="true" /> {t("common.loading")}
                  </>
                ) : (
                  t("permissions.title")
                )}
              </Button>
            )}
          </div>
        </footer>
      </div>
    </div>
  );
}
