// The open folder's two heavy jobs as the browser runs them: its analysis, then its face scan, never both at once.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { host } from "./host";
import { photoEntry } from "./entries";
import { setTransport } from "../src/api/transport";
import type { FileEntry, FolderListing } from "../src/api/types";
import { useBrowserPeople } from "../src/people/useBrowserPeople";
import { usePeople } from "../src/people/usePeople";
import { useFolderAnalysis } from "../src/review/useFolderAnalysis";
import { useFolderDecisions } from "../src/review/useFolderDecisions";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

const photo = (i: number): FileEntry =>
  photoEntry({ asset_id: `a${i}`, name: `IMG_${i}.JPG`, path: `/F/IMG_${i}.JPG`, preview_version: 0 });
const listing = (photos: number): FolderListing => ({
  root_id: "r",
  path: "/F",
  crumbs: [],
  folders: [],
  files: Array.from({ length: photos }, (_, i) => photo(i)),
  volume: null,
});

// The browser's own wiring of the two jobs.
function Folder({ shown }: { shown: FolderListing }) {
  const people = useBrowserPeople(shown);
  const decisions = useFolderDecisions();
  useFolderAnalysis({
    path: shown.path,
    photos: shown.files.filter((f) => f.kind === "photo").length,
    loaded: decisions.loaded && decisions.path === shown.path,
    analyze: decisions.analyze,
    currentPath: () => useFolderDecisions.getState().path,
    afterwards: people.scanAfterAnalysis,
  });
  return null;
}

afterEach(async () => {
  useFolderDecisions.getState().follow(null);
  usePeople.getState().follow(null);
  await vi.waitFor(() => expect(usePeople.getState().scanning).toBeNull());
  setTransport(null);
});

describe("the open folder's analysis and face scan", () => {
  it("scans for faces only once the analysis has ended, also when the photos change while it runs", async () => {
    let endAnalysis: () => void = () => undefined;
    let analysisEnded = false;
    const scansDuringAnalysis: string[] = [];
    const backend = host({
      library_scope: (a) => ({ session_id: "s1", kind: "folder", folder: a.path }),
      review_items: () => [],
      review_analyze: () =>
        new Promise<null>(
          (r) =>
            (endAnalysis = () => {
              analysisEnded = true;
              r(null);
            }),
        ),
      review_read_text: () => null,
      review_cancel_analysis: () => null,
      faces_scan: (a) => {
        if (!analysisEnded) scansDuringAnalysis.push(a.sessionId as string);
        return null;
      },
      faces_cancel: () => null,
      faces_status: () => ({ photos: 0, scanned: 0 }),
      persons_list: () => [],
      persons_assets: () => [],
    });
    const el = document.createElement("div");
    const root = createRoot(el);
    useFolderDecisions.getState().follow("/F");
    act(() => root.render(<Folder shown={listing(15)} />));
    await act(() => vi.waitFor(() => expect(backend.of("review_analyze")).toHaveLength(1)));
    await settle();
    expect(scansDuringAnalysis).toEqual([]);

    // A photo added while the analysis runs asks for both jobs again: the analysis already runs, and the scan
    // still waits for it.
    act(() => root.render(<Folder shown={listing(16)} />));
    await settle();
    expect(backend.of("review_analyze")).toHaveLength(1);
    expect(scansDuringAnalysis).toEqual([]);

    await act(async () => {
      endAnalysis();
      await vi.waitFor(() => expect(backend.of("faces_scan").map((c) => c.args.sessionId)).toContain("s1"));
    });
    expect(scansDuringAnalysis).toEqual([]);
    act(() => root.unmount());
  });
});
