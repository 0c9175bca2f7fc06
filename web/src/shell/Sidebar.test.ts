import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { AuthPanel } from '../auth/AuthPanel';
import { LAST_BACKUP_FAILED } from '../backup/file/backupHealth';
import { UPLOAD_FAILING_RETRYING } from '../backup/file/backupProgress';
import { Sidebar } from './Sidebar';

// Motion that never ends makes the window paint for ever; only running work may move.
const ENDLESS = /animation:[^;"]*infinite/;

function sidebar(backupAlert: string | null, backupRunning: boolean): string {
  return renderToStaticMarkup(
    createElement(Sidebar, { activePage: 'dashboard', onNavigate: () => {}, onLogout: () => {}, backupAlert, backupRunning }),
  );
}

describe('what moves at rest', () => {
  it.each([
    ['all is well', null, false, false],
    ['the last backup failed', LAST_BACKUP_FAILED, false, false],
    ['a backup runs', null, true, true],
    ['a backup runs and retries', UPLOAD_FAILING_RETRYING, true, true],
  ])("the sidebar's status mark while %s", (_, alert, running, moves) => {
    expect(ENDLESS.test(sidebar(alert, running))).toBe(moves);
  });

  it('the brand panel of the login and registration screens is still', () => {
    expect(renderToStaticMarkup(createElement(AuthPanel))).not.toMatch(ENDLESS);
  });
});
