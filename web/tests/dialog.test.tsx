import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { ConfirmDialog } from "../src/components/kit";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("confirmation dialog", () => {
  it("answers Enter with the focused button and never confirms on a key repeat", () => {
    const confirm = vi.fn();
    const cancel = vi.fn();
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    act(() => root.render(<ConfirmDialog isOpen title="Move 2 to the Trash?" message="m" onConfirm={confirm} onCancel={cancel} />));
    const enter = (repeat: boolean) => {
      const e = new KeyboardEvent("keydown", { key: "Enter", repeat, bubbles: true, cancelable: true });
      (document.activeElement ?? document.body).dispatchEvent(e);
      return e;
    };
    // The confirm button has the focus at first; a held Enter's repeats are swallowed, default action included.
    const repeated = enter(true);
    expect(repeated.defaultPrevented).toBe(true);
    expect(confirm).not.toHaveBeenCalled();
    enter(false);
    expect(confirm).toHaveBeenCalledTimes(1);
    el.querySelector<HTMLButtonElement>("[data-role=cancel]")!.focus();
    enter(false);
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(confirm).toHaveBeenCalledTimes(1);
    act(() => root.unmount());
    el.remove();
  });
});
