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

// The current time, refreshed every `intervalMs`, for texts such as "3 分钟前".
export function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), intervalMs);
    return () => window.clearInterval(timer);
  }, [intervalMs]);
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
