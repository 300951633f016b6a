import { ChevronRight, Folder, HardDrive, Plus, Usb, X } from "lucide-react";
import { useCallback, useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { libraryApi } from "../api/apis";
import type { Crumb, FolderEntry, RootView, VolumeInfo } from "../api/types";
import { cx } from "../components/kit";
import { acceptsDrag, FOLDER_TYPE, folderDropTarget, type DropHandler } from "../grid/dnd";
import { formatBytes } from "../grid/format";
import { InlineNameEditor } from "../grid/InlineNameEditor";
import { useTranslation } from "../i18n/useTranslation";

type Children = "failed" | FolderEntry[];

/** How long a drag rests on a collapsed folder before it opens, so that a drop can reach its subfolders. */
const SPRING_MS = 700;

/** Opens a collapsed folder once a drag has rested on it a moment; a drag that leaves or drops first cancels it. */
function useSpringOpen(open: (path: string) => void) {
  const spring = useRef<{ path: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  const cancelSpring = useCallback(() => {
    if (spring.current) clearTimeout(spring.current.timer);
    spring.current = null;
  }, []);
  useEffect(() => cancelSpring, [cancelSpring]);
  const springTo = useCallback(
    (folder: FolderEntry, isOpen: boolean) => {
      if (spring.current?.path === folder.path) return;
      cancelSpring();
      if (isOpen || !folder.has_subfolders) return;
      const timer = setTimeout(() => {
        spring.current = null;
        open(folder.path);
      }, SPRING_MS);
      spring.current = { path: folder.path, timer };
    },
    [cancelSpring, open],
  );
  const leaveSpring = useCallback(
    (path: string) => {
      if (spring.current?.path === path) cancelSpring();
    },
    [cancelSpring],
  );
  return { springTo, cancelSpring, leaveSpring };
}

/**
 * The roots under one heading per disk they live on: every external disk by its mount point, and the computer's own
 * disks together, since their heading names the computer. Disks keep the order of their first root.
 */
export function volumeRuns(roots: readonly RootView[]): RootView[][] {
  const runs = new Map<string, RootView[]>();
  for (const r of roots) {
    const key = r.volume?.external ? `external:${r.volume.mount_point}` : "computer";
    const run = runs.get(key);
    if (run) run.push(r);
    else runs.set(key, [r]);
  }
  return [...runs.values()];
}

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
  // A folder's subfolders show once answered; until then it is drawn as it was (without them the first time).
  const load = useCallback((path: string) => {
    libraryApi.listSubfolders(path).then(
      (list) => setChildren((m) => new Map(m).set(path, list)),
      (e) => {
        console.error("Subfolders failed:", e);
        setChildren((m) => new Map(m).set(path, "failed"));
      },
    );
  }, []);
  const expand = useCallback((paths: readonly string[]) => setExpanded((s) => new Set([...s, ...paths])), []);

  // The open folder's ancestors and the parent of a folder being named open at once, while rendering, so the tree
  // never draws them closed first; their subfolders are asked for once that render is shown.
  const crumbKey = props.crumbs.map((c) => c.path).join("\0");
  const ancestors = useMemo(() => crumbKey.split("\0").slice(0, -1), [crumbKey]);
  const createParent = props.createParent ?? null;
  const [shown, setShown] = useState<{ crumbKey: string; createParent: string | null }>({ crumbKey: "", createParent: null });
  if (shown.crumbKey !== crumbKey || shown.createParent !== createParent) {
    setShown({ crumbKey, createParent });
    if (shown.crumbKey !== crumbKey && ancestors.length > 0) expand(ancestors);
    if (shown.createParent !== createParent && createParent) expand([createParent]);
  }
  useEffect(() => ancestors.forEach(load), [ancestors, load]);
  useEffect(() => {
    if (createParent) load(createParent);
  }, [createParent, load]);

  // The folders changed on disk: every open folder's subfolders are asked for anew, and their answers come in
  // together, so the tree does not fold up while they come. A closed folder's held subfolders are asked for
  // again when it opens, as always.
  const reloadOpen = useEffectEvent(() => {
    const paths = [...expanded];
    void Promise.allSettled(paths.map((p) => libraryApi.listSubfolders(p))).then((answers) =>
      setChildren((m) => {
        const next = new Map(m);
        answers.forEach((a, i) => {
          if (a.status === "rejected") console.error("Subfolders failed:", a.reason);
          next.set(paths[i], a.status === "fulfilled" ? a.value : "failed");
        });
        return next;
      }),
    );
  });
  useEffect(() => {
    if (props.refreshCounter !== 0) reloadOpen();
  }, [props.refreshCounter]);

  const { springTo, cancelSpring, leaveSpring } = useSpringOpen(
    useCallback(
      (path: string) => {
        expand([path]);
        load(path);
      },
      [expand, load],
    ),
  );

  const toggle = (path: string) => {
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
    load(path);
  };

  // Each root removes itself from its own row, so that the roots of one disk can share its heading.
  const removeButton = (r: RootView) => (
    <button
      type="button"
      className="cv-tree__remove"
      title={t("library.removeFolder")}
      aria-label={`${t("library.removeFolder")}: ${r.root.name}`}
      onClick={(e) => {
        e.stopPropagation();
        props.onRemoveRoot(r.root.id);
      }}
    >
      <X size={12} />
    </button>
  );

  const renderRow = (folder: FolderEntry, level: number, rootId: string | null) => {
    const rootView = rootId === null ? undefined : props.roots.find((r) => r.root.id === rootId);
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
            leaveSpring(folder.path);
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
          {rootView && removeButton(rootView)}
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
        {volumeRuns(props.roots).map((run) => (
          <div key={run[0].root.id} className="cv-tree__root">
            <div className="cv-tree__volume">
              {run[0].volume?.external ? <Usb size={12} /> : <HardDrive size={12} />}
              <span>{run[0].volume?.external ? run[0].volume.name : t("library.startupDisk")}</span>
            </div>
            {run.map((r) => (
              <div key={r.root.id} className="cv-tree__root-tree">
                {r.available ? (
                  <ul role="tree">{renderRow({ name: r.root.name, path: r.root.path, has_subfolders: r.has_subfolders }, 0, r.root.id)}</ul>
                ) : (
                  <div className="cv-tree__row is-offline" title={t("library.unavailable")}>
                    <Folder size={14} />
                    <span className="cv-tree__name">{r.root.name}</span>
                    {removeButton(r)}
                  </div>
                )}
              </div>
            ))}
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
