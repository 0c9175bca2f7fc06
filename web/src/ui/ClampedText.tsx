import { useLayoutEffect, useRef, useState, type CSSProperties } from 'react';

const SHOWN_LINES = 3;

// A message of any length in at most three lines, the rest behind "展开"; opened, it scrolls
// inside a box of its own, so one long error (a path thousands of characters long) never covers
// the window. `brief`, when given, is what the closed form shows of it.
export function ClampedText({ text, brief = text, style }: { text: string; brief?: string; style?: CSSProperties }) {
  const box = useRef<HTMLSpanElement>(null);
  // Kept per text: a new message starts closed.
  const [openText, setOpenText] = useState<string | null>(null);
  const [cut, setCut] = useState(false);
  const open = openText === text;

  useLayoutEffect(() => {
    const element = box.current;
    if (!element || open) return;
    const measure = () => setCut(brief !== text || element.scrollHeight > element.clientHeight + 1);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [text, brief, open]);

  const shown: CSSProperties = open
    ? { display: 'block', maxHeight: '40vh', overflowY: 'auto' }
    : { display: '-webkit-box', WebkitBoxOrient: 'vertical', WebkitLineClamp: SHOWN_LINES, overflow: 'hidden' };
  return (
    <span style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', alignItems: 'flex-start', gap: 2 }}>
      <span ref={box} style={{ alignSelf: 'stretch', wordBreak: 'break-word', overflowWrap: 'anywhere', ...style, ...shown }}>
        {open ? text : brief}
      </span>
      {cut && (
        <button
          type="button"
          aria-expanded={open}
          onClick={() => setOpenText(open ? null : text)}
          style={{ fontSize: 12.5, fontWeight: 600, color: 'inherit', cursor: 'pointer', textDecoration: 'underline' }}
        >
          {open ? '收起' : '展开'}
        </button>
      )}
    </span>
  );
}
