import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppRoot } from './AppRoot';
import * as framework from './desktop/framework';
import { followReducedMotion } from './desktop/reducedMotion';
import './styles.css';

// Test builds hand the page's framework module to the end-to-end tests.
if (import.meta.env.VITE_VELTRIN_TEST_BUILD === '1') {
  (window as unknown as Record<string, unknown>).__veltrinTest = framework;
}

followReducedMotion();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
