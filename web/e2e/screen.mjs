// What the browser tests do and look at on the page, the way a photographer would.

/** Drops a folder from the file manager onto the home page's drop zone. */
export async function dropFolder(page, folder) {
  await page.locator(".cv-home__drop").evaluate((el, uri) => {
    const data = new DataTransfer();
    data.setData("text/uri-list", uri);
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  }, new URL(`file://${folder}`).href);
}

// Runs in the page: whether the element is on screen and not covered, its centre hitting it or one of its children;
// brought into view first when asked.
function wholeOnScreen([el, bringIntoView]) {
  if (bringIntoView) el.scrollIntoView({ block: "nearest" });
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !!hit && (hit === el || el.contains(hit));
}

/** Whether an element is on screen and not covered: its centre hits it or one of its children. */
export async function showsWhole(locator) {
  return locator.page().evaluate(wholeOnScreen, [await locator.elementHandle(), false]);
}

/**
 * Whether an element, brought into view, shows whole once the layout holds still: a status bar that takes a second
 * line moves a scrolled grid's foot, so the element is brought into view again at each frame, for a few seconds.
 */
export async function showsWholeInView(locator) {
  const page = locator.page();
  const shown = page.waitForFunction(wholeOnScreen, [await locator.elementHandle(), true], { polling: "raf", timeout: 5_000 });
  return shown.then(
    () => true,
    () => false,
  );
}
