// Starts the server of an unpacked MCP bundle the way a desktop client does, from the manifest's
// mcp_config (${__dirname} and ${user_config.*} filled in), and asks it for tools/list.
//   node bundle_tools_list.mjs UNPACKED_BUNDLE_DIR
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const dir = path.resolve(process.argv[2]);
const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
const userConfig = { api_key: 'bundle-check-key' };
for (const [key, field] of Object.entries(manifest.user_config)) {
  if (!(key in userConfig)) userConfig[key] = field.default;
}
const fill = (text) => text
  .replaceAll('${__dirname}', dir)
  .replace(/\$\{user_config\.(\w+)\}/g, (_, key) => String(userConfig[key] ?? ''));

const config = manifest.server.mcp_config;
const env = Object.fromEntries(Object.entries(config.env ?? {}).map(([k, v]) => [k, fill(v)]));
assert.equal(env.API_KEY, 'bundle-check-key');
const child = spawn(fill(config.command), (config.args ?? []).map(fill), {
  env: { ...process.env, ...env },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const answers = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
const timer = setTimeout(() => { console.error('no answer in 10 s'); process.exit(1); }, 10_000);

async function ask(message) {
  child.stdin.write(`${JSON.stringify(message)}\n`);
  const { value } = await answers.next();
  return JSON.parse(value);
}

const init = await ask({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'bundle-check', version: '1' } },
});
assert.equal(init.result.protocolVersion, '2025-03-26');
child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
const list = await ask({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
assert.deepEqual(list.result.tools.map((tool) => tool.name), ['chat_to_image']);

child.stdin.end();
const [status] = await new Promise((resolve) => child.on('exit', (...outcome) => resolve(outcome)));
clearTimeout(timer);
assert.equal(status, 0);
console.log(`the bundled server answers tools/list with chat_to_image`);
