// Addresses of the `corvane` image scheme; the transport turns them into what the host serves.
import { transport } from "./transport";

const enc = encodeURIComponent;

export const thumbnailUrl = (assetId: string, version: number) =>
  transport().imageUrl(`thumbnail/${enc(assetId)}/grid?v=${version}`);
export const previewUrl = (assetId: string, version: number) => transport().imageUrl(`preview/${enc(assetId)}?v=${version}`);
export const fullUrl = (assetId: string, version: number) => transport().imageUrl(`full/${enc(assetId)}?v=${version}`);
export const faceUrl = (faceId: string, size?: number) =>
  transport().imageUrl(`face/${enc(faceId)}?v=2${size ? `&s=${size}` : ""}`);
type VideoHost = { base: string; token: string };

/**
 * A video's own file, which the viewer plays by ranges: over the host's scheme in a browser; in the window over its
 * host on 127.0.0.1, since the web view's media player reads no custom scheme.
 */
export const videoUrl = (assetId: string) => {
  const host = (globalThis as { __corvaneVideos?: VideoHost }).__corvaneVideos;
  if (transport().kind === "desktop" && host) return `${host.base}${enc(assetId)}?token=${enc(host.token)}`;
  return transport().imageUrl(`video/${enc(assetId)}`);
};
