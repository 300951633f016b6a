// The people side of the library browser: follows the open folder's shoot, gives the face scan that the browser runs
// once the folder's analysis has ended, narrows the entries to the chosen people, and holds the people menu and the
// question before a folder's face data is deleted.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { facesApi } from "../api/apis";
import type { FaceBox, FolderListing, PersonSummary } from "../api/types";
import { ConfirmDialog, ContextMenu, type MenuItem } from "../components/kit";
import type { BrowserEntry } from "../grid/entries";
import { pendingRotation } from "../grid/format";
import { useTranslation } from "../i18n/useTranslation";
import { useLatestAnswer } from "../util/useLatestAnswer";
import { useFolderDecisions } from "../review/useFolderDecisions";
import { MergeChoice, PeoplePanel } from "./PeoplePanel";
import { panelVisible, personName, usePeople } from "./usePeople";

/** Only the file entries whose photo shows every chosen person; folders drop out. No choice keeps all. */
export function filterByPeople(entries: BrowserEntry[], assetIds: ReadonlySet<string> | null): BrowserEntry[] {
  if (!assetIds) return entries;
  return entries.filter((e) => e.kind === "file" && assetIds.has(e.file.asset_id));
}

/** The merge item's target: the one chosen person other than the right-clicked one, when there is exactly one. */
export function mergeTarget(chosen: readonly string[], clicked: string): string | null {
  const others = chosen.filter((id) => id !== clicked);
  return others.length === 1 ? others[0] : null;
}

export function useBrowserPeople(listing: FolderListing | null) {
  const { t } = useTranslation();
  const people = usePeople();
  const { follow, findPeople } = people;
  const scope = useFolderDecisions((s) => s.scope);
  const items = useFolderDecisions((s) => s.items);
  const ensureScope = useFolderDecisions((s) => s.ensureScope);
  const sessionId = scope?.session_id ?? null;
  const photoCount = useMemo(() => listing?.files.filter((f) => f.kind === "photo").length ?? 0, [listing]);

  useEffect(() => follow(sessionId), [sessionId, follow]);
  // Run by the browser after each analysis of the folder (a photo count that changes starts both again): the scan
  // and the analysis are the two heavy jobs, and the scan reads the faces the analysis found. A scan already running
  // is not started twice.
  const scanAfterAnalysis = useCallback(() => void findPeople(ensureScope), [findPeople, ensureScope]);

  // The photos that show every chosen person: asked again when the choice changes, and when the shoot's people are
  // loaded again, since a new grouping moves faces from one person to another. No choice keeps every photo.
  const filterAsk = useMemo(
    () => (people.chosen.length > 0 ? { chosen: people.chosen, persons: people.persons, sessionId: people.sessionId } : null),
    [people.chosen, people.persons, people.sessionId],
  );
  const [assetIds, setAssetIds] = useState<ReadonlySet<string> | null>(null);
  if (filterAsk === null && assetIds !== null) setAssetIds(null);
  useLatestAnswer(filterAsk, (q) => facesApi.assetsWith([...q.chosen]), {
    answer: (ids) => setAssetIds(new Set(Array.isArray(ids) ? ids : [])),
    logAs: "People filter",
  });

  const [editingId, setEditingId] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const [asking, setAsking] = useState(false);
  // A merge waiting for its question's answer: `other` goes into `keep`, which the dialog's list chooses when the
  // merge came from the person's menu and the drop names when a person was dragged onto another.
  const [merging, setMerging] = useState<{ other: string; keep: string | null } | null>(null);
  const rotationOf = useCallback(
    (assetId: string) => {
      const r = items.get(assetId);
      return r ? pendingRotation(r.rotation_intent, r.rotation_applied) : 0;
    },
    [items],
  );
  const openMenu = useCallback(
    (person: PersonSummary, e: React.MouseEvent) => {
      const list: MenuItem[] = [{ id: "rename", label: t("people.rename"), onSelect: () => setEditingId(person.id) }];
      const target = mergeTarget(people.chosen, person.id);
      if (target)
        list.push({
          id: "merge",
          label: t("people.mergeWith", { name: personName(people.persons, target, t) }),
          onSelect: () => void people.merge(target, person.id),
        });
      if (people.persons.length > 1)
        list.push({ id: "mergeMenu", label: t("people.mergeMenu"), onSelect: () => setMerging({ other: person.id, keep: null }) });
      list.push({ id: "clear", label: t("people.clearData"), separatorBefore: true, onSelect: () => setAsking(true) });
      setMenu({ x: e.clientX, y: e.clientY, items: list });
    },
    [people, t],
  );

  const visible = panelVisible(people, photoCount);
  const panel: ReactNode = visible ? (
    <PeoplePanel
      persons={people.persons}
      chosen={people.chosen}
      editingId={editingId}
      onEditEnd={() => setEditingId(null)}
      onSelect={people.select}
      onToggle={people.toggle}
      onShowAll={people.clearSelection}
      onRename={(id, label) => void people.rename(id, label)}
      onMenu={openMenu}
      onDropOn={(other, keep) => other !== keep && setMerging({ other, keep })}
      rotationOf={rotationOf}
    />
  ) : null;
  const overlays: ReactNode = (
    <>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
      {merging && (
        <ConfirmDialog
          isOpen
          title={
            merging.keep
              ? t("people.mergeInto", { name: personName(people.persons, merging.other, t), target: personName(people.persons, merging.keep, t) })
              : t("people.mergeTitle", { name: personName(people.persons, merging.other, t) })
          }
          message={merging.keep ? t("people.mergeMessage") : t("people.mergeChoose")}
          confirmLabel={t("people.mergeConfirm")}
          confirmDisabled={merging.keep === null}
          onConfirm={() => {
            if (!merging.keep) return;
            setMerging(null);
            void people.merge(merging.keep, merging.other);
          }}
          onCancel={() => setMerging(null)}
        >
          <MergeChoice persons={people.persons} other={merging.other} keep={merging.keep} onChoose={(keep) => setMerging({ ...merging, keep })} rotationOf={rotationOf} />
        </ConfirmDialog>
      )}
      <ConfirmDialog
        isOpen={asking}
        title={t("people.clearTitle")}
        message={t("people.clearMessage")}
        confirmLabel={t("people.clearConfirm")}
        isDestructive
        onConfirm={() => {
          setAsking(false);
          void people.clearAll();
        }}
        onCancel={() => setAsking(false)}
      >
        <p className="cv-dialog__message">{t("people.clearShared")}</p>
      </ConfirmDialog>
    </>
  );
  return { assetIds, scanAfterAnalysis, hasPeople: people.persons.length > 0, panel, overlays, blocked: menu !== null || asking || merging !== null };
}

/** The faces of the focused photo while the shoot has people; a failure leaves none. */
export function useFacesOf(assetId: string | null, enabled: boolean): FaceBox[] {
  const [held, setHeld] = useState<{ assetId: string; faces: FaceBox[] } | null>(null);
  useEffect(() => {
    if (!assetId || !enabled) return;
    let live = true;
    facesApi.facesOf(assetId).then(
      (faces) => live && setHeld({ assetId, faces: Array.isArray(faces) ? faces : [] }),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [assetId, enabled]);
  return held && held.assetId === assetId && enabled ? held.faces : [];
}
