// The page's layers: api/, lib/, ui/ and desktop/ serve every screen and reach none of them;
// what one screen keeps for itself (backup/shared) only it and the shell read.
import { describe, expect, it } from 'vitest';

const BELOW_SCREENS = ['api', 'lib', 'ui', 'desktop'];

// Every source file's text, keyed "./folder/file.ts".
const SOURCES = import.meta.glob<string>('./**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });

// "./a/b/c.ts" importing "../d" is "a/d".
function resolved(file: string, spec: string): string {
  const parts = file.split('/').slice(1, -1);
  for (const step of spec.split('/')) {
    if (step === '..') parts.pop();
    else if (step !== '.') parts.push(step);
  }
  return parts.join('/');
}

// Each relative import as [importing file, imported path], both from src/.
const IMPORTS = Object.entries(SOURCES).flatMap(([file, text]) =>
  [...text.matchAll(/(?:from|import|vi\.mock\()\s*'(\.{1,2}\/[^']+)'/g)].map(
    ([, spec]) => [file.slice(2), resolved(file, spec)] as const,
  ),
);

const top = (path: string) => path.split('/')[0];

describe('the layers of the page', () => {
  it('finds the imports', () => {
    expect(IMPORTS.length).toBeGreaterThan(500);
  });

  it('api, lib, ui and desktop import no screen', () => {
    const upward = IMPORTS.filter(
      ([from, to]) =>
        BELOW_SCREENS.includes(top(from)) &&
        !BELOW_SCREENS.includes(top(to)) &&
        !(from.endsWith('.test.ts') && top(to) === 'test'),
    );
    expect(upward).toEqual([]);
  });

  it("only the backup screen and the shell read the backup screen's own folder", () => {
    const inside = IMPORTS.filter(
      ([from, to]) => to.startsWith('backup/shared/') && !['backup', 'shell'].includes(top(from)),
    );
    expect(inside).toEqual([]);
  });
});
