// Drives the real sorvane binary with the official MCP TypeScript SDK client over stdio, against
// a loopback stand-in for the chat-completions service that also serves one image.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const binary = process.env.SORVANE_BINARY;
assert.ok(binary, 'SORVANE_BINARY names the sorvane executable');

const posts = [];
let server;
let baseUrl;
let client;
let transport;
const stderrChunks = [];
const localImage = path.join(os.tmpdir(), `sorvane-interop-${process.pid}.png`);

before(async () => {
  fs.writeFileSync(localImage, Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]));
  server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      if (request.method === 'GET' && request.url === '/images/cat.jpg') {
        response.writeHead(200, { 'Content-Type': 'image/jpeg' });
        response.end(Buffer.from('cat'));
        return;
      }
      if (request.method === 'POST' && request.url === '/api/paas/v4/chat/completions') {
        posts.push({ headers: request.headers, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({
          id: 'x', created: 1, model: 'glm-4v-flash',
          choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: '两只猫' } }],
        }));
        return;
      }
      response.writeHead(404);
      response.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  baseUrl = `http://127.0.0.1:${server.address().port}`;

  transport = new StdioClientTransport({
    command: binary,
    args: ['--ignored-argument'],
    env: { ...process.env, API_KEY: 'interop-key', SORVANE_BASE_URL: `${baseUrl}/api/paas/v4` },
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => stderrChunks.push(chunk));
  client = new Client({ name: 'sorvane-interop', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  await new Promise((resolve) => server.close(resolve));
  fs.rmSync(localImage, { force: true });
});

test('the handshake settles on our protocol revision and tools capability', () => {
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.ok(client.getServerVersion().name);
});

test('lists chat_to_image with its input schema', async () => {
  const { tools } = await client.listTools();
  assert.equal(tools.length, 1);
  assert.equal(tools[0].name, 'chat_to_image');
  assert.equal(Buffer.byteLength(tools[0].description, 'utf8'), 129);
  assert.deepEqual(tools[0].inputSchema.required, ['prompt', 'image_paths']);
  assert.equal(tools[0].inputSchema.title, 'Req');
});

test('answers a question about a local and a downloaded image', async () => {
  const result = await client.callTool({
    name: 'chat_to_image',
    arguments: { prompt: '有几只猫？', image_paths: [localImage, `${baseUrl}/images/cat.jpg`] },
  });
  assert.deepEqual(result, { content: [{ type: 'text', text: '两只猫' }], isError: false });

  assert.equal(posts.length, 1);
  assert.equal(posts[0].headers.authorization, 'Bearer interop-key');
  assert.deepEqual(posts[0].body.messages[0].content, [
    { type: 'image_url', image_url: { url: 'iVBORwECAw==' } },
    { type: 'image_url', image_url: { url: Buffer.from('cat').toString('base64') } },
    { type: 'text', text: '有几只猫？' },
  ]);
});

test('a call with bad arguments is an invalid-params error', async () => {
  await assert.rejects(
    client.callTool({ name: 'chat_to_image', arguments: { prompt: 'x' } }),
    (error) => error instanceof McpError && error.code === -32602 &&
      /missing field `image_paths`/.test(error.message),
  );
});

test('a failing question is reported with its own text', async () => {
  await assert.rejects(
    client.callTool({ name: 'chat_to_image', arguments: { prompt: 'x', image_paths: ['/nonexistent/y.png'] } }),
    (error) => error instanceof McpError && error.code === -32700 &&
      /No such file or directory \(os error 2\)/.test(error.message),
  );
});

test('logs go to stderr with the start line', () => {
  const text = Buffer.concat(stderrChunks).toString('utf8');
  assert.match(text, /\]\[\x1b\[1;32mINFO\x1b\[0m\] - sorvane mcp server started\n/);
  assert.ok(!text.includes('interop-key'), 'the key never shows in the logs');
});
