import { useEffect, useEffectEvent, useState, type ImgHTMLAttributes } from "react";

/**
 * How long a card rests in view before it asks for its picture. A fast scroll passes each card by in a frame or
 * two, far less than this, so the pictures asked for are those the photographer stops at.
 */
export const SETTLE_MS = 120;

type Props = Omit<ImgHTMLAttributes<HTMLImageElement>, "src" | "onError"> & {
  src: string;
  inView: boolean;
  /** The picture could not be had (the backend answered with an error). */
  onFail?: () => void;
};

/**
 * A card's picture, asked for only once the card has rested in view. A card that leaves view before its picture came
 * lets go of the request, and asks again after resting in view anew. Give it a `key` of the picture's identity: a new
 * picture starts over.
 *
 * The picture is fetched rather than named in the image's source: an image element keeps loading what it was given
 * after its source is cleared or it leaves the page (WebKit goes on with the scheme request), while an aborted fetch
 * ends the request in both the window and a browser (over the loopback host its connection closes), and the backend
 * then never decodes what nobody will see. `data-src` names the picture the element shows.
 */
export function SettledImage({ src, inView, onFail, ...rest }: Props) {
  const [asked, setAsked] = useState(false);
  const [shown, setShown] = useState<string | null>(null);
  const failed = useEffectEvent(() => onFail?.());
  // A card that left view before its picture came gives up its request.
  if (asked && !shown && !inView) setAsked(false);
  useEffect(() => {
    if (asked || !inView) return;
    const timer = setTimeout(() => setAsked(true), SETTLE_MS);
    return () => clearTimeout(timer);
  }, [asked, inView]);
  useEffect(() => {
    if (!asked) return;
    const abort = new AbortController();
    let url: string | null = null;
    fetch(src, { signal: abort.signal, priority: "high" } as RequestInit)
      .then((answer) => (answer.ok ? answer.blob() : Promise.reject(new Error(`status ${answer.status}`))))
      .then((blob) => {
        // A blob may still arrive after the clean-up: its URL would then never be given back.
        if (abort.signal.aborted) return;
        url = URL.createObjectURL(blob);
        setShown(url);
      })
      .catch(() => {
        if (!abort.signal.aborted) failed();
      });
    return () => {
      abort.abort();
      if (url) URL.revokeObjectURL(url);
    };
  }, [asked, src]);
  return <img {...rest} src={shown ?? undefined} data-src={asked ? src : undefined} />;
}
