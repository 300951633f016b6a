// The review commands of the mock host: a folder's shoot, its photos' decisions, stars, labels and turns, each
// change one batch that undo takes back newest first. The state lives in the host, so it outlasts a page reload.
import { randomUUID } from "node:crypto";

const TURNABLE = /\.(jpe?g|cr3|cr2|nef|arw|dng|raf)$/i;

let fail = (code, message) => Object.assign(new Error(message), { code });

export function createReviewState() {
  return { shoots: new Map(), batches: [] };
}

function shootOf(s, sessionId) {
  const id = String(sessionId ?? "").trim();
  if (!id) throw fail("INVALID_INPUT", "No shoot selected");
  const shoot = [...s.review.shoots.values()].find((x) => x.scope.session_id === id);
  if (!shoot) throw fail("NOT_FOUND", `Session with ID '${id}' was not found`);
  return shoot;
}

function photosOf(s, shoot) {
  return (s.folders.get(shoot.scope.folder)?.files ?? []).filter((f) => f.kind === "photo");
}

function itemOf(shoot, id) {
  let item = shoot.items.get(id);
  if (!item) shoot.items.set(id, (item = { decision: "unreviewed", rating: 0, color_label: "none", rotation_intent: 0 }));
  return item;
}

function resolve(s, shoot, ids) {
  const photos = new Map(photosOf(s, shoot).map((f) => [f.asset_id, f]));
  const seen = new Set();
  for (const id of ids) {
    if (!photos.has(id) || seen.has(id)) throw fail("INVALID_INPUT", `Photo ${id} is not part of this shoot (or listed twice)`);
    seen.add(id);
  }
  return ids.map((id) => photos.get(id));
}

function change(s, shoot, files, field, next) {
  const rows = [];
  for (const f of files) {
    const item = itemOf(shoot, f.asset_id);
    const value = next(item);
    if (item[field] === value) continue;
    rows.push({ asset_id: f.asset_id, field, before: item[field] });
    item[field] = value;
  }
  if (rows.length === 0) return { batch_id: null, changed: [], blocked: [] };
  const batch_id = randomUUID();
  s.review.batches.push({ session_id: shoot.scope.session_id, batch_id, rows, undone: false });
  return { batch_id, changed: rows.map((r) => r.asset_id), blocked: [] };
}

export function reviewCommands(AppError) {
  const err = (code, message) => new AppError(code, message);
  fail = err;
  return {
    library_scope: (s, { path, create }) => {
      const held = s.review.shoots.get(path);
      if (held) return held.scope;
      if (!create) return null;
      if (!s.folders.has(path)) throw err("NOT_FOUND", `Folder with ID '${path}' was not found`);
      const shoot = { scope: { session_id: randomUUID(), kind: "folder", folder: path }, items: new Map() };
      s.review.shoots.set(path, shoot);
      s.review.created = (s.review.created ?? 0) + 1;
      return shoot.scope;
    },
    review_items: (s, { sessionId }) => {
      const shoot = shootOf(s, sessionId);
      return photosOf(s, shoot)
        .slice()
        .sort((a, b) => (a.capture_time ?? 0) - (b.capture_time ?? 0) || a.name.localeCompare(b.name))
        .map((f) => {
          const item = itemOf(shoot, f.asset_id);
          return {
            asset_id: f.asset_id,
            filename: f.name,
            capture_time: f.capture_time,
            decision: item.decision,
            rotation_intent: item.rotation_intent,
            rotation_applied: 0,
            rating: item.rating,
            color_label: item.color_label,
            preview_version: f.preview_version,
            has_raw: f.has_raw,
            is_pair: f.is_pair,
            rotation_block: TURNABLE.test(f.name) ? null : "format",
            missing: false,
            camera: f.camera,
            lens: f.lens,
            exposure: null,
            hints: {
              analyzed: false, unreadable: false, blur: null, eyes_closed: false, face_count: 0, suggested_rotation: null,
              stack: null, labels: [], text: null, tags: [], cull: null,
            },
          };
        });
    },
    review_set_decision: (s, { sessionId, assetIds, decision }) => {
      if (!["unreviewed", "kept", "rejected"].includes(decision)) throw err("INVALID_INPUT", `unknown decision ${decision}`);
      const shoot = shootOf(s, sessionId);
      return change(s, shoot, resolve(s, shoot, assetIds), "decision", () => decision);
    },
    review_set_rating: (s, { sessionId, assetIds, rating }) => {
      if (rating > 5) throw err("INVALID_INPUT", `A rating is 0 to 5 stars, got ${rating}`);
      const shoot = shootOf(s, sessionId);
      return change(s, shoot, resolve(s, shoot, assetIds), "rating", () => rating);
    },
    review_set_color: (s, { sessionId, assetIds, color }) => {
      const shoot = shootOf(s, sessionId);
      return change(s, shoot, resolve(s, shoot, assetIds), "color_label", () => color);
    },
    review_rotate: (s, { sessionId, assetIds, clockwise }) => {
      if (clockwise % 90 !== 0) throw err("INVALID_INPUT", `Rotation must be a multiple of 90 degrees, got ${clockwise}`);
      const shoot = shootOf(s, sessionId);
      const files = resolve(s, shoot, assetIds);
      const turnable = files.filter((f) => TURNABLE.test(f.name));
      const blocked = files.filter((f) => !TURNABLE.test(f.name)).map((f) => [f.asset_id, "format"]);
      const result = clockwise % 360 === 0 ? { batch_id: null, changed: [], blocked: [] } : change(s, shoot, turnable, "rotation_intent", (i) => (i.rotation_intent + clockwise) % 360);
      return { ...result, blocked };
    },
    review_undo_decision: (s, { sessionId }) => {
      const shoot = shootOf(s, sessionId);
      const batch = s.review.batches.findLast((b) => b.session_id === shoot.scope.session_id && !b.undone);
      if (!batch) return null;
      batch.undone = true;
      for (const row of [...batch.rows].reverse()) itemOf(shoot, row.asset_id)[row.field] = row.before;
      return { batch_id: batch.batch_id, asset_ids: [...new Set(batch.rows.map((r) => r.asset_id))] };
    },
  };
}
