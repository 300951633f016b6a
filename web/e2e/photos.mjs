// Photo folders on disk for the browser tests: real JPEGs drawn by ffmpeg (one process per folder, each frame
// different), some with a camera's Exif block written in here, so the backend catalogues and decodes them itself.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

const FFMPEG = process.env.CORVANE_FFMPEG ?? "ffmpeg";

/** A file's content hash. */
export const hashOf = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

/** Every file under `dir` by relative path, with its content hash: what "every byte back" is checked against. */
export function disk(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(dir, p)] = hashOf(p);
    }
  };
  walk(dir);
  return out;
}

/** `count` JPEGs named PREFIX_0001.JPG ... in `dir`, `width`×`height`, each a different frame of a test pattern. */
export function writeJpegs(dir, prefix, count, { width = 160, height = 120 } = {}) {
  mkdirSync(dir, { recursive: true });
  execFileSync(
    FFMPEG,
    [
      "-nostdin", "-v", "error", "-y",
      "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=25`,
      "-frames:v", String(count), "-start_number", "1",
      "-pix_fmt", "yuvj420p", "-q:v", "6",
      path.join(dir, `${prefix}_%04d.JPG`),
    ],
    { stdio: ["ignore", "ignore", "pipe"], timeout: 120_000 },
  );
  return readdirSync(dir).filter((n) => n.startsWith(`${prefix}_`)).sort();
}

// A little-endian TIFF image file directory: entries sorted by tag, values over four bytes placed after it.
const TYPES = { ascii: 2, short: 3, long: 4, rational: 5 };
function ifd(entries, start) {
  const sorted = [...entries].sort((a, b) => a.tag - b.tag);
  const headerLen = 2 + sorted.length * 12 + 4;
  const head = Buffer.alloc(headerLen);
  const data = [];
  let dataOffset = start + headerLen;
  head.writeUInt16LE(sorted.length, 0);
  sorted.forEach((e, i) => {
    const at = 2 + i * 12;
    let value;
    let count;
    if (e.type === "ascii") {
      value = Buffer.from(`${e.value}\0`, "latin1");
      count = value.length;
    } else if (e.type === "short") {
      value = Buffer.alloc(2);
      value.writeUInt16LE(e.value);
      count = 1;
    } else if (e.type === "long") {
      value = Buffer.alloc(4);
      value.writeUInt32LE(e.value);
      count = 1;
    } else {
      value = Buffer.alloc(8);
      value.writeUInt32LE(e.value[0], 0);
      value.writeUInt32LE(e.value[1], 4);
      count = 1;
    }
    head.writeUInt16LE(e.tag, at);
    head.writeUInt16LE(TYPES[e.type], at + 2);
    head.writeUInt32LE(count, at + 4);
    if (value.length <= 4) {
      value.copy(head, at + 8);
    } else {
      head.writeUInt32LE(dataOffset, at + 8);
      const padded = value.length % 2 ? Buffer.concat([value, Buffer.alloc(1)]) : value;
      data.push(padded);
      dataOffset += padded.length;
    }
  });
  head.writeUInt32LE(0, headerLen - 4);
  return Buffer.concat([head, ...data]);
}

/**
 * An APP1 segment with an Exif block: make, model and lens, exposure, aperture, ISO, focal length, capture time,
 * and the orientation (1 to 8) when given, as a camera writes it.
 */
export function exifSegment({ make, model, lens, exposure, fNumber, iso, focal, taken, orientation }) {
  const exifEntries = [
    { tag: 0x829a, type: "rational", value: exposure },
    { tag: 0x829d, type: "rational", value: fNumber },
    { tag: 0x8827, type: "short", value: iso },
    { tag: 0x9003, type: "ascii", value: taken },
    { tag: 0x920a, type: "rational", value: focal },
    { tag: 0xa434, type: "ascii", value: lens },
  ];
  const ifd0Entries = (exifAt) => [
    { tag: 0x010f, type: "ascii", value: make },
    { tag: 0x0110, type: "ascii", value: model },
    { tag: 0x8769, type: "long", value: exifAt },
    ...(orientation ? [{ tag: 0x0112, type: "short", value: orientation }] : []),
  ];
  // IFD0's size does not depend on the pointer's value, so lay it out once to learn where the Exif IFD starts.
  const exifAt = 8 + ifd(ifd0Entries(0), 8).length;
  const tiff = Buffer.concat([
    Buffer.from([0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00]),
    ifd(ifd0Entries(exifAt), 8),
    ifd(exifEntries, exifAt),
  ]);
  const body = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([head, body]);
}

/** Puts the Exif segment into a JPEG file, after its JFIF segment when it has one. */
export function addExif(file, exif) {
  const jpeg = readFileSync(file);
  if (jpeg[0] !== 0xff || jpeg[1] !== 0xd8) throw new Error(`${file} is not a JPEG`);
  let at = 2;
  if (jpeg[2] === 0xff && jpeg[3] === 0xe0) at = 4 + jpeg.readUInt16BE(4);
  writeFileSync(file, Buffer.concat([jpeg.subarray(0, at), exifSegment(exif), jpeg.subarray(at)]));
}

export const SONY = {
  make: "Sony",
  model: "ILCE-7M4",
  lens: "FE 50mm F1.8",
  exposure: [1, 250],
  fNumber: [28, 10],
  iso: 400,
  focal: [50, 1],
  taken: "2026:06:14 09:30:00",
};

/**
 * The folders the tests open, under `base`:
 *   Shoot (12 photos) with Day 1 (6), Day 2 (4, with a Sony's Exif) and Day 2/Selects (2); Big (10,000 small photos).
 */
export function writeLibrary(base) {
  const shoot = path.join(base, "Shoot");
  writeJpegs(shoot, "IMG", 12, { width: 240, height: 160 });
  writeJpegs(path.join(shoot, "Day 1"), "DAY1", 6);
  const day2 = path.join(shoot, "Day 2");
  for (const name of writeJpegs(day2, "DAY2", 4, { width: 300, height: 200 })) addExif(path.join(day2, name), SONY);
  writeJpegs(path.join(day2, "Selects"), "SEL", 2);
  writeJpegs(path.join(base, "Big"), "BIG", 10_000, { width: 48, height: 32 });
  return { shoot, big: path.join(base, "Big") };
}
