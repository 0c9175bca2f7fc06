// Whether the page's content security policy lets it connect to an address. The shell puts the
// policy into index.html as a meta element, so the page can read the very policy it runs under.

const DEFAULT_PORTS: Record<string, string> = { 'http:': '80', 'https:': '443', 'ws:': '80', 'wss:': '443' };

// The sources that govern fetch(): connect-src, else default-src; null when neither is given.
export function connectSources(policy: string): string[] | null {
  const directives = new Map<string, string[]>();
  for (const part of policy.split(';')) {
    const [name, ...sources] = part.trim().split(/\s+/);
    if (!name) continue;
    const key = name.toLowerCase();
    // The first occurrence of a directive wins; later duplicates are ignored by browsers.
    if (!directives.has(key)) directives.set(key, sources);
  }
  return directives.get('connect-src') ?? directives.get('default-src') ?? null;
}

function portOf(url: URL): string {
  return url.port || DEFAULT_PORTS[url.protocol] || '';
}

function hostMatches(pattern: string, host: string): boolean {
  if (pattern === '*') return true;
  if (pattern.startsWith('*.')) return host.endsWith(pattern.slice(1));
  return host === pattern;
}

function pathMatches(pattern: string, path: string): boolean {
  if (pattern === '' || pattern === '/') return true;
  let decodedPattern: string;
  let decodedPath: string;
  try {
    decodedPattern = decodeURIComponent(pattern);
    decodedPath = decodeURIComponent(path);
  } catch {
    return false;
  }
  return decodedPattern.endsWith('/') ? decodedPath.startsWith(decodedPattern) : decodedPath === decodedPattern;
}

function schemeMatches(sourceScheme: string, url: URL): boolean {
  // An http source also admits its https upgrade.
  return sourceScheme === url.protocol || (sourceScheme === 'http:' && url.protocol === 'https:');
}

const HOST_SOURCE = /^(?:([a-z][a-z0-9+.-]*:)\/\/)?(\*|(?:\*\.)?[a-z0-9-]+(?:\.[a-z0-9-]+)*)(?::(\*|\d+))?(\/.*)?$/i;

function sourceMatches(source: string, url: URL, selfOrigin: string): boolean {
  const lower = source.toLowerCase();
  // Built from scheme and host: the URL parser gives custom schemes an opaque origin.
  if (lower === "'self'") return `${url.protocol}//${url.host}` === selfOrigin;
  if (lower === '*') return ['http:', 'https:', 'ws:', 'wss:'].includes(url.protocol);
  if (lower.startsWith("'")) return false;
  if (/^[a-z][a-z0-9+.-]*:$/.test(lower)) return schemeMatches(lower, url);
  const parts = HOST_SOURCE.exec(source);
  if (!parts) return false;
  const [, scheme, host, port, path] = parts;
  const selfScheme = selfOrigin.slice(0, selfOrigin.indexOf(':') + 1);
  if (!schemeMatches((scheme ?? selfScheme).toLowerCase(), url)) return false;
  if (!hostMatches(host.toLowerCase(), url.hostname.toLowerCase())) return false;
  const wanted = port ?? DEFAULT_PORTS[(scheme ?? url.protocol).toLowerCase()] ?? '';
  const upgraded = wanted === '80' && url.protocol === 'https:' && portOf(url) === '443';
  if (wanted !== '*' && wanted !== portOf(url) && !upgraded) return false;
  return pathMatches(path ?? '', url.pathname);
}

// True when every given policy admits a connection to the URL; a page without a policy admits all.
export function policiesAdmitConnection(policies: string[], url: URL, selfOrigin: string): boolean {
  return policies.every((policy) => {
    const sources = connectSources(policy);
    return sources === null || sources.some((source) => sourceMatches(source, url, selfOrigin));
  });
}

// The policies the page itself runs under.
export function pagePolicies(doc: Document = document): string[] {
  return [...doc.querySelectorAll('meta[http-equiv]')]
    .filter((meta) => meta.getAttribute('http-equiv')?.toLowerCase() === 'content-security-policy')
    .map((meta) => meta.getAttribute('content') ?? '');
}

export function pageAdmitsConnection(url: URL): boolean {
  return policiesAdmitConnection(pagePolicies(), url, window.location.origin);
}
