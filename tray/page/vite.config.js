import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { pageConfig } from '@wendmere/page-kit/vite';

const here = path.dirname(fileURLToPath(import.meta.url));

// The folder of package `name` as Node resolves it from `from`.
function packageDir(name, from) {
  for (let dir = from; ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'node_modules', name);
    if (existsSync(path.join(candidate, 'package.json'))) return candidate;
    if (path.dirname(dir) === dir) return null;
  }
}

const LICENCE_FILE = /^(licen[cs]e|copying|notice)(\.|$)/i;

// The licence notices of every outside package the page bundles: its dependencies and theirs,
// read from node_modules at build time. Our own (private) packages only pass theirs on.
export function collectNotices(root) {
  const found = new Map();
  const visit = (dir) => {
    const manifest = JSON.parse(readFileSync(path.join(dir, 'package.json'), 'utf8'));
    const key = `${manifest.name}@${manifest.version}`;
    if (found.has(key)) return;
    found.set(key, null);
    const optional = manifest.peerDependenciesMeta ?? {};
    const names = [
      ...Object.keys(manifest.dependencies ?? {}),
      ...Object.keys(manifest.peerDependencies ?? {}).filter((n) => !optional[n]?.optional),
    ];
    for (const name of names) {
      const child = packageDir(name, dir);
      if (child) visit(child);
    }
    if (manifest.private) {
      found.delete(key);
      return;
    }
    const texts = readdirSync(dir)
      .filter((file) => LICENCE_FILE.test(file))
      .sort()
      .map((file) => readFileSync(path.join(dir, file), 'utf8').trim());
    found.set(key, {
      name: manifest.name,
      version: manifest.version,
      license: manifest.license ?? 'see the package',
      text: texts.length ? texts.join('\n\n') : `Licensed under ${manifest.license}.`,
    });
  };
  visit(root);
  return [...found.values()]
    .filter(Boolean)
    .sort((a, b) => a.name.localeCompare(b.name))
    .map((n) => `${n.name} ${n.version} (${n.license})\n\n${n.text}\n`)
    .join(`\n${'-'.repeat(72)}\n\n`);
}

const NOTICES_ID = 'virtual:third-party-notices';
const thirdPartyNotices = {
  name: 'third-party-notices',
  resolveId: (id) => (id === NOTICES_ID ? `\0${NOTICES_ID}` : null),
  load: (id) =>
    id === `\0${NOTICES_ID}` ? `export default ${JSON.stringify(collectNotices(here))};` : null,
};

// Four files: the document, the script, the style sheet and the logo.
export default pageConfig([thirdPartyNotices]);
