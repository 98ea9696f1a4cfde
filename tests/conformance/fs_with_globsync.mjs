// `node:fs` with a `globSync` for patterns of literal segments and `**` (any depth), which is
// all the suite asks of it. Node 22's own is used when there is one.
import * as fs from 'node:fs';
import path from 'node:path';

export * from 'node:fs';
export default fs;

function matches(parts, segments) {
  if (parts.length === 0) return segments.length === 0;
  if (parts[0] === '**') {
    for (let i = 0; i <= segments.length; ++i) {
      if (matches(parts.slice(1), segments.slice(i))) return true;
    }
    return false;
  }
  return segments.length > 0 && parts[0] === segments[0] && matches(parts.slice(1), segments.slice(1));
}

export function globSync(pattern, options = {}) {
  if (typeof fs.globSync === 'function') return fs.globSync(pattern, options);
  if (/[*?[\]{}]/.test(pattern.replaceAll('**', ''))) {
    throw new Error(`globSync: unsupported pattern ${pattern}`);
  }
  const cwd = options.cwd ? String(options.cwd) : process.cwd();
  const parts = pattern.split('/').filter((p) => p !== '');
  const found = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(cwd, rel), { withFileTypes: true })) {
      const child = rel ? `${rel}/${entry.name}` : entry.name;
      if (matches(parts, child.split('/'))) found.push(child);
      if (entry.isDirectory() && !entry.isSymbolicLink()) walk(child);
    }
  };
  walk('');
  return found;
}
