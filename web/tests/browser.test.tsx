import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { host } from "./host";
import { setTransport } from "../src/api/transport";
import type { FolderEntry, RootView } from "../src/api/types";
import { FolderTree } from "../src/browser/FolderTree";
import { useSelection } from "../src/grid/useSelection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
const folder = (path: string): FolderEntry => ({ path, name: path.split("/").pop()!, has_subfolders: false });

function mount() {
  const el = document.createElement("div");
  document.body.append(el);
  const root = createRoot(el);
  return {
    el,
    render: (node: React.ReactNode) => act(() => root.render(node)),
    done: () => {
      act(() => root.unmount());
      el.remove();
    },
  };
}

afterEach(() => setTransport(null));

describe("folder tree", () => {
  const roots: RootView[] = [{ root: { id: "r", path: "/L", name: "L", added_at: 0 }, available: true, has_subfolders: true, volume: null }];
  const tree = (refreshCounter: number) => (
    <FolderTree
      roots={roots}
      openPath="/L/A"
      crumbs={[
        { path: "/L", name: "L" },
        { path: "/L/A", name: "A" },
      ]}
      refreshCounter={refreshCounter}
      volume={null}
      onOpen={() => undefined}
      onAddRoot={() => undefined}
      onRemoveRoot={() => undefined}
      onMenu={() => undefined}
    />
  );

  it("opens the open folder's ancestors, and keeps their subfolders shown while a refresh asks for them anew", async () => {
    let answer: FolderEntry[] = [folder("/L/A")];
    let release: () => void = () => undefined;
    let held = false;
    host({
      library_list_subfolders: async () => {
        if (held) await new Promise<void>((r) => (release = r));
        return answer;
      },
    });
    const view = mount();
    const names = () => [...view.el.querySelectorAll(".cv-tree__name")].map((n) => n.textContent);
    view.render(tree(0));
    await settle();
    expect(names()).toEqual(["L", "A"]);

    held = true;
    answer = [folder("/L/A"), folder("/L/B")];
    view.render(tree(1));
    await settle();
    expect(names()).toEqual(["L", "A"]);
    release();
    await settle();
    expect(names()).toEqual(["L", "A", "B"]);
    view.done();
  });
});

describe("folder tree headings", () => {
  const disk = (mount_point: string, external: boolean, name: string) => ({ name, mount_point, external, total_bytes: 1, available_bytes: 1 });
  const root = (id: string, volume: RootView["volume"]): RootView => ({ root: { id, path: `/${id}`, name: id, added_at: 0 }, available: id !== "Gone", has_subfolders: false, volume });

  it.each([
    ["two roots on the computer's disk", [root("A", disk("/", false, "sda1")), root("B", disk("/", false, "sda1"))], ["This Computer"], [["A", "B"]]],
    [
      "a card between two on the computer",
      [root("A", disk("/", false, "sda1")), root("Card", disk("/media/card", true, "EOS_DIGITAL")), root("B", disk("/home", false, "sda2")), root("Gone", null)],
      ["This Computer", "EOS_DIGITAL"],
      [["A", "B", "Gone"], ["Card"]],
    ],
    ["two cards", [root("C1", disk("/media/c1", true, "CARD")), root("C2", disk("/media/c2", true, "CARD"))], ["CARD", "CARD"], [["C1"], ["C2"]]],
  ])("shows one heading per disk for %s, and a remove button on each root", (_, roots, headings, names) => {
    host({ library_list_subfolders: async () => [] });
    const removed: string[] = [];
    const view = mount();
    view.render(
      <FolderTree
        roots={roots}
        openPath={null}
        crumbs={[]}
        refreshCounter={0}
        volume={null}
        onOpen={() => undefined}
        onAddRoot={() => undefined}
        onRemoveRoot={(id) => removed.push(id)}
        onMenu={() => undefined}
      />,
    );
    const blocks = [...view.el.querySelectorAll(".cv-tree__root")];
    expect(blocks.map((b) => b.querySelector(".cv-tree__volume")?.textContent)).toEqual(headings);
    expect(blocks.map((b) => [...b.querySelectorAll(".cv-tree__name")].map((n) => n.textContent))).toEqual(names);
    for (const button of view.el.querySelectorAll<HTMLButtonElement>(".cv-tree__remove")) act(() => button.click());
    expect(removed).toEqual(names.flat());
    view.done();
  });
});

describe("selection across lists", () => {
  type Sel = ReturnType<typeof useSelection>;
  let sel: Sel | null = null;
  function Probe(props: { keys: string[] }) {
    sel = useSelection(props.keys, props.keys);
    return <span>{[sel.current, ...sel.selected].join(",")}</span>;
  }

  it.each([
    ["a focus no longer listed goes", ["a", "b"], (s: Sel) => s.focus("b"), ["a", "c"], null, []],
    ["a selection keeps what is still listed", ["a", "b", "c"], (s: Sel) => (s.toggle("a"), s.toggle("c")), ["c", "d"], "c", ["c"]],
  ] as const)("%s", (_, before, pick, after, current, selected) => {
    const view = mount();
    view.render(<Probe keys={[...before]} />);
    act(() => pick(sel!));
    view.render(<Probe keys={[...after]} />);
    expect(sel!.current).toBe(current);
    expect([...sel!.selected]).toEqual(selected);
    view.done();
  });

  it("a range runs through the list as it is now", () => {
    const view = mount();
    view.render(<Probe keys={["a", "b", "c"]} />);
    act(() => sel!.focus("a"));
    view.render(<Probe keys={["a", "x", "c"]} />);
    act(() => sel!.range("c"));
    expect([...sel!.selected]).toEqual(["a", "x", "c"]);
    view.done();
  });
});
