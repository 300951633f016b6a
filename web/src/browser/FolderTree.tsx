import { ChevronRight, Folder, HardDrive, Plus, Usb, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { libraryApi } from "../api/apis";
import type { Crumb, FolderEntry, RootView, VolumeInfo } from "../api/types";
import { cx } from "../components/kit";
import { acceptsDrag, FOLDER_TYPE, folderDropTarget, type DropHandler } from "../grid/dnd";
import { formatBytes } from "../grid/format";
import { InlineNameEditor } from "../grid/InlineNameEditor";
import { useTranslation } from "../i18n/useTranslation";

type Children = "loading" | "failed" | FolderEntry[];

/** How long a drag rests on a collapsed folder before it opens, so that a drop can reach its subfolders. */
const SPRING_MS = 700;

export function FolderTree(props: {
  roots: RootView[];
  openPath: string | null;
  crumbs: Crumb[];
  refreshCounter: number;
  volume: VolumeInfo | null;
  onOpen: (path: string) => void;
  onAddRoot: () => void;
  onRemoveRoot: (id: string) => void;
  onMenu: (path: string, rootId: string | null, x: number, y: number) => void;
  renamePath?: string | null;
  createParent?: string | null;
  onRename?: (path: string, name: string) => void;
  onCancelRename?: () => void;
  onCreate?: (parent: string, name: string) => void;
  onCancelCreate?: () => void;
  onDrop?: DropHandler;
  /** False while a dialog or menu of the browser is open: no drag starts then. */
  canDrag?: boolean;
}) {
  const { t, language } = useTranslation();
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [children, setChildren] = useState<ReadonlyMap<string, Children>>(new Map());
  const held = useRef(children);
  held.current = children;

  const load = useCallback((path: string) => {
    if (!held.current.has(path)) setChildren((m) => new Map(m).set(path, "loading"));
    libraryApi.listSubfolders(path).then(
      (list) => setChildren((m) => new Map(m).set(path, list)),
      (e) => {
        console.error("Subfolders failed:", e);
        setChildren((m) => new Map(m).set(path, "failed"));
      },
    );
  }, []);

  const crumbKey = props.crumbs.map((c) => c.path).join("\n");
  useEffect(() => {
    const ancestors = props.crumbs.slice(0, -1).map((c) => c.path);
    if (ancestors.length === 0) return;
    setExpanded((s) => new Set([...s, ...ancestors]));
    ancestors.forEach(load);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [crumbKey, load]);

  const expandedRef = useRef(expanded);
  expandedRef.current = expanded;
  useEffect(() => {
    if (props.refreshCounter === 0) return;
    setChildren(new Map());
    held.current = new Map();
    expandedRef.current.forEach(load);
  }, [props.refreshCounter, load]);

  // A new folder named in the tree shows under its parent, which opens for it.
  useEffect(() => {
    const parent = props.createParent;
    if (!parent) return;
    setExpanded((s) => new Set([...s, parent]));
    load(parent);
  }, [props.createParent, load]);

  const spring = useRef<{ path: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  const cancelSpring = useCallback(() => {
    if (spring.current) clearTimeout(spring.current.timer);
    spring.current = null;
  }, []);
  useEffect(() => cancelSpring, [cancelSpring]);
  const springTo = (folder: FolderEntry, isOpen: boolean) => {
    if (spring.current?.path === folder.path) return;
    cancelSpring();
    if (isOpen || !folder.has_subfolders) return;
    const timer = setTimeout(() => {
      spring.current = null;
      setExpanded((s) => new Set([...s, folder.path]));
      load(folder.path);
    }, SPRING_MS);
    spring.current = { path: folder.path, timer };
  };

  const toggle = (path: string) => {
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
    load(path);
  };

  const renderRow = (folder: FolderEntry, level: number, rootId: string | null) => {
    const isOpen = expanded.has(folder.path);
    const kids = children.get(folder.path);
    const renaming = props.renamePath === folder.path;
    const creating = props.createParent === folder.path;
    const drop = folderDropTarget(folder.path, (payload, path, copy) => {
      cancelSpring();
      props.onDrop?.(payload, path, copy);
    });
    return (
      <li key={folder.path} role="treeitem" aria-expanded={folder.has_subfolders ? isOpen : undefined}>
        <div
          className={cx("cv-tree__row", props.openPath === folder.path && "is-current")}
          style={{ paddingLeft: 8 + 14 * level }}
          title={folder.path}
          data-path={folder.path}
          draggable={rootId === null && !renaming}
          onDragStart={(e) => {
            if (props.canDrag === false || rootId !== null || renaming) {
              e.preventDefault();
              return;
            }
            e.dataTransfer.setData(FOLDER_TYPE, folder.path);
            e.dataTransfer.effectAllowed = "move";
          }}
          {...drop}
          onDragEnter={(e) => {
            drop.onDragEnter(e);
            if (acceptsDrag([...(e.dataTransfer?.types ?? [])])) springTo(folder, isOpen);
          }}
          onDragLeave={(e) => {
            drop.onDragLeave(e);
            if (e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget)) return;
            if (spring.current?.path === folder.path) cancelSpring();
          }}
          onClick={() => props.onOpen(folder.path)}
          onContextMenu={(e) => {
            e.preventDefault();
            props.onMenu(folder.path, rootId, e.clientX, e.clientY);
          }}
        >
          <span
            className={cx("cv-tree__chevron", isOpen && "is-open", !folder.has_subfolders && "is-off")}
            onClick={(e) => {
              e.stopPropagation();
              if (folder.has_subfolders) toggle(folder.path);
            }}
          >
            {folder.has_subfolders && <ChevronRight size={12} />}
          </span>
          <Folder size={14} className="cv-tree__icon" />
          {renaming ? (
            <InlineNameEditor
              initial={folder.name}
              label={t("library.folderNameLabel")}
              onCommit={(name) => props.onRename?.(folder.path, name)}
              onCancel={() => props.onCancelRename?.()}
            />
          ) : (
            <span className="cv-tree__name">{folder.name}</span>
          )}
        </div>
        {isOpen && (creating || (Array.isArray(kids) && kids.length > 0)) && (
          <ul role="group">
            {creating && (
              <li className="cv-tree__row cv-tree__row--new" style={{ paddingLeft: 8 + 14 * (level + 1) + 18 }}>
                <InlineNameEditor
                  initial={t("library.newFolderName")}
                  label={t("library.folderNameLabel")}
                  onCommit={(name) => props.onCreate?.(folder.path, name)}
                  onCancel={() => props.onCancelCreate?.()}
                />
              </li>
            )}
            {Array.isArray(kids) && kids.map((k) => renderRow(k, level + 1, null))}
          </ul>
        )}
      </li>
    );
  };

  const v = props.volume;
  const used = v && v.total_bytes > 0 ? Math.round((1 - v.available_bytes / v.total_bytes) * 100) : 0;
  return (
    <nav className="cv-tree" aria-label={t("library.folders")}>
      <div className="cv-tree__header">
        <span className="cv-tree__title">{t("library.folders")}</span>
        <button type="button" className="cv-icon-btn" title={t("library.addFolder")} aria-label={t("library.addFolder")} onClick={props.onAddRoot}>
          <Plus size={14} />
        </button>
      </div>
      <div className="cv-tree__roots">
        {props.roots.map((r) => (
          <div key={r.root.id} className="cv-tree__root">
            <div className="cv-tree__volume">
              {r.volume?.external ? <Usb size={12} /> : <HardDrive size={12} />}
              <span>{r.volume?.external ? r.volume.name : t("library.startupDisk")}</span>
              <button
                type="button"
                className="cv-tree__remove"
                title={t("library.removeFolder")}
                aria-label={`${t("library.removeFolder")}: ${r.root.name}`}
                onClick={() => props.onRemoveRoot(r.root.id)}
              >
                <X size={12} />
              </button>
            </div>
            {r.available ? (
              <ul role="tree">{renderRow({ name: r.root.name, path: r.root.path, has_subfolders: r.has_subfolders }, 0, r.root.id)}</ul>
            ) : (
              <div className="cv-tree__row is-offline" title={t("library.unavailable")}>
                <Folder size={14} />
                <span className="cv-tree__name">{r.root.name}</span>
              </div>
            )}
          </div>
        ))}
      </div>
      {v && (
        <div className="cv-tree__disk">
          <div className="cv-tree__disk-name">{v.external ? `${t("library.externalDisk")} · ${v.name}` : v.name}</div>
          <div className="cv-tree__disk-bar">
            <div style={{ width: `${used}%` }} />
          </div>
          <div className="cv-tree__disk-free">
            {t("library.diskFree", { free: formatBytes(v.available_bytes, language), total: formatBytes(v.total_bytes, language) })}
          </div>
        </div>
      )}
    </nav>
  );
}
