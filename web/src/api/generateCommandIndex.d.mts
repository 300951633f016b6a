// The generator's exports as the unit tests use them.
export function render(table: unknown, cullDefaults: unknown): string;
export function indexIsCurrent(): boolean;
