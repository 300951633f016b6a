// The grid's geometry from its width and the minimum card width.
export const GAP = 4;
export const NAME_LINE = 28;

export function gridLayout(width: number, minCard: number) {
  const columns = Math.max(1, Math.floor((width + GAP) / (minCard + GAP)));
  const cardWidth = (width - GAP * (columns - 1)) / columns;
  const thumbHeight = Math.round((cardWidth * 2) / 3);
  return { columns, cardWidth, thumbHeight, rowHeight: thumbHeight + NAME_LINE + GAP };
}
