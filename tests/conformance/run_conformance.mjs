// The official MCP conformance suite (pinned in package.json, installed by
// scripts/install_conformance.sh) against a real zorv-desktop over HTTPS, one scenario at a
// time. A check the suite marks "Not testable" (it needs the suite's own fixture tools) is
// reported and not counted; any other FAILURE fails the run.
// Usage: node run_conformance.mjs <zorv-desktop> [scenario...]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startDesktop } from '../e2e/desktop_process.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const cli = join(here, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js');

// The server scenarios that need none of the suite's fixture tools.
const kScenarios = [
  'server-initialize',
  'ping',
  'tools-list',
  'resources-list',
  'dns-rebinding-protection',
  'server-sse-multiple-streams',
  'sep-2164-resource-not-found',
  'server-stateless',
  'caching',
  'http-header-validation',
  'sep-2640-skills-directory',
  'sep-2640-skills-enumeration',
  'sep-2640-skills-manifest',
  'input-required-result-unsupported-methods',
];

const [bin, ...chosen] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node run_conformance.mjs <zorv-desktop> [scenario...]');
  process.exit(2);
}
const scenarios = chosen.length > 0 ? chosen : kScenarios;

// A skill with a sub-folder, for the skills-extension scenarios.
function writeSkill(home) {
  const skill = join(home, 'skills', 'release-notes');
  mkdirSync(join(skill, 'templates'), { recursive: true });
  writeFileSync(join(skill, 'SKILL.md'),
    '---\nname: release-notes\ndescription: Drafts release notes from the merged changes\n---\n\n'
    + '# Release notes\n\nCollect the merged changes, then fill templates/entry.md.\n');
  writeFileSync(join(skill, 'templates', 'entry.md'), '## {version}\n\n- {change}\n');
}

function run(args, env, limitMs) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output });
    });
  });
}

function findChecks(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findChecks(path);
      if (found) return found;
    } else if (entry.name === 'checks.json') {
      return path;
    }
  }
  return null;
}

const desktop = await startDesktop(bin, { prepareHome: writeSkill });
const results = mkdtempSync(join(tmpdir(), 'zorv-conformance-'));
let failed = false;
try {
  const env = {
    PATH: process.env.PATH,
    HOME: results,
    NODE_EXTRA_CA_CERTS: desktop.caPath,
    ZORV_CONFORMANCE_URL: desktop.mcpUrl,
    ZORV_CONFORMANCE_TOKEN: readFileSync(desktop.tokenPath, 'utf8').trim(),
  };
  for (const scenario of scenarios) {
    const out = join(results, scenario);
    mkdirSync(out, { recursive: true });
    const ran = await run(['--import', join(here, 'hooks.mjs'), cli, 'server', '--url',
      desktop.mcpUrl, '--scenario', scenario, '-o', out], env, 120_000);
    const file = findChecks(out);
    if (!file) {
      failed = true;
      console.log(`FAIL ${scenario}: no results (exit ${ran.code ?? ran.signal})\n${ran.output}`);
      continue;
    }
    const checks = JSON.parse(readFileSync(file, 'utf8'));
    const count = (status) => checks.filter((c) => c.status === status).length;
    const untestable = checks.filter((c) => c.status === 'FAILURE'
      && String(c.errorMessage ?? '').startsWith('Not testable'));
    const failures = checks.filter((c) => c.status === 'FAILURE' && !untestable.includes(c));
    const warnings = checks.filter((c) => c.status === 'WARNING');
    console.log(`${failures.length ? 'FAIL' : 'PASS'} ${scenario}: ${count('SUCCESS')} passed, `
      + `${failures.length} failed, ${warnings.length} warnings, ${count('SKIPPED')} skipped, `
      + `${untestable.length} not testable here`);
    for (const c of failures) console.log(`  FAILURE ${c.id}: ${c.errorMessage}`);
    for (const c of warnings) console.log(`  WARNING ${c.id}: ${c.errorMessage}`);
    for (const c of untestable) console.log(`  not testable ${c.id}: ${c.errorMessage}`);
    if (failures.length) failed = true;
  }
} finally {
  desktop.child.kill('SIGINT');
  await Promise.race([desktop.exited, new Promise((r) => setTimeout(r, 15_000))]);
  desktop.child.kill('SIGKILL');
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(results, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
