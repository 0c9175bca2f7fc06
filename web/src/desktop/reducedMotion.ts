// The web engine of the desktop shell stops answering a reload of a page whose style sheet holds a
// prefers-reduced-motion media query, so the setting is read here and the sheet keys on a class.
const QUERY = '(prefers-reduced-motion: reduce)';
export const REDUCED_MOTION_CLASS = 'reduced-motion';

export function followReducedMotion(root: HTMLElement = document.documentElement): () => void {
  const query = window.matchMedia?.(QUERY);
  if (!query) return () => {};
  const apply = () => root.classList.toggle(REDUCED_MOTION_CLASS, query.matches);
  apply();
  query.addEventListener('change', apply);
  return () => query.removeEventListener('change', apply);
}
