// Native payloads come with snake_case keys, the page's own records with camelCase ones: each key
// is read in camelCase first, then snake_case, with a default when neither holds a usable value.

export type PayloadRecord = Record<string, unknown>;

export function asPayloadRecord(value: unknown): PayloadRecord | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as PayloadRecord) : null;
}

function snakeCase(key: string): string {
  return key.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
}

export function payloadText(record: PayloadRecord | null, key: string, fallback = ''): string {
  for (const name of [key, snakeCase(key)]) {
    const value = record?.[name];
    if (typeof value === 'string') return value;
  }
  return fallback;
}

export function payloadNumber(record: PayloadRecord | null, key: string, fallback = 0): number {
  for (const name of [key, snakeCase(key)]) {
    const value = record?.[name];
    if (typeof value === 'number' && Number.isFinite(value)) return value;
  }
  return fallback;
}

export function payloadBoolean(record: PayloadRecord | null, key: string): boolean {
  for (const name of [key, snakeCase(key)]) {
    const value = record?.[name];
    if (typeof value === 'boolean') return value;
  }
  return false;
}
