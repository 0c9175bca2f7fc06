import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

// True while the component is mounted; answers that arrive later are dropped by checking it.
export function useAliveRef() {
  const alive = useRef(false);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// A seconds countdown that falls by one every second, stops at 0 and stops with the component.
export function useCountdown(): [number, (seconds: number) => void] {
  const [countdown, setCountdown] = useState(0);
  // Armed before the browser paints: once a number shows, its next tick is already pending.
  useLayoutEffect(() => {
    if (countdown <= 0) return;
    const timer = window.setTimeout(() => setCountdown((c) => Math.max(0, c - 1)), 1000);
    return () => window.clearTimeout(timer);
  }, [countdown]);
  const start = useCallback((seconds: number) => setCountdown(seconds), []);
  return [countdown, start];
}

// False while the window is hidden (closed to the tray, minimised).
export function usePageShown(): boolean {
  const [shown, setShown] = useState(() => !document.hidden);
  useEffect(() => {
    const changed = () => setShown(!document.hidden);
    document.addEventListener('visibilitychange', changed);
    changed();
    return () => document.removeEventListener('visibilitychange', changed);
  }, []);
  return shown;
}

// `refresh` every `intervalMs` while `enabled` and the window is shown. Nobody sees a hidden
// window, so it is not woken for it; coming back after a missed turn refreshes at once.
export function useShownInterval(refresh: () => void, intervalMs: number, enabled = true): void {
  const shown = usePageShown();
  const latest = useRef(refresh);
  latest.current = refresh;
  const lastTurn = useRef(Date.now());
  const wasHidden = useRef(false);
  useEffect(() => {
    if (!shown) {
      wasHidden.current = true;
      return;
    }
    const cameBack = wasHidden.current;
    wasHidden.current = false;
    if (!enabled) return;
    const turn = () => {
      lastTurn.current = Date.now();
      latest.current();
    };
    if (cameBack && Date.now() - lastTurn.current >= intervalMs) turn();
    else lastTurn.current = Date.now();
    const timer = window.setInterval(turn, intervalMs);
    return () => window.clearInterval(timer);
  }, [enabled, shown, intervalMs]);
}

// The current time, refreshed every `intervalMs`, for texts such as "3 分钟前".
export function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useShownInterval(() => setNow(Date.now()), intervalMs);
  return now;
}

export function useHover() {
  const [hovered, setHovered] = useState(false);
  const handlers = {
    onMouseEnter: () => setHovered(true),
    onMouseLeave: () => setHovered(false),
  };
  return [hovered, handlers] as const;
}
