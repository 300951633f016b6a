// Addresses of the `corvane` image scheme; the transport turns them into what the host serves.
import { transport } from "./transport";

const enc = encodeURIComponent;

export const thumbnailUrl = (assetId: string, version: number) =>
  transport().imageUrl(`thumbnail/${enc(assetId)}/grid?v=${version}`);
export const previewUrl = (assetId: string, version: number) => transport().imageUrl(`preview/${enc(assetId)}?v=${version}`);
export const fullUrl = (assetId: string, version: number) => transport().imageUrl(`full/${enc(assetId)}?v=${version}`);
export const faceUrl = (faceId: string, size?: number) =>
  transport().imageUrl(`face/${enc(faceId)}?v=2${size ? `&s=${size}` : ""}`);
/** A video's own file, which the viewer plays by ranges. */
export const videoUrl = (assetId: string) => transport().imageUrl(`video/${enc(assetId)}`);
