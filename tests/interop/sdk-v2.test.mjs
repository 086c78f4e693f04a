// Drives the real sorvane binary with the official TypeScript SDK's v2 client in its `auto` version
// negotiation: it first probes a short-lived sibling process with `server/discover`, then starts the
// real session process in the era the probe found. A recorder between the client and the binary
// keeps every protocol line of both processes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

import {
  answer, answerTo, assertOnePost, binary, pixelPng, readTranscript, recorder, requestMethods, serverEnv,
  startStandIn, tool,
} from './stand-in.mjs';

assert.ok(binary, 'SORVANE_BINARY names the sorvane executable');

const prompt = '几个像素？';
let standIn;
let workDir;
let transcript;
let client;

before(async () => {
  standIn = await startStandIn();
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-sdk-v2-'));
  transcript = path.join(workDir, 'transcript.ndjson');
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [recorder, transcript, binary],
    env: { ...process.env, ...serverEnv(standIn.baseUrl) },
    stderr: 'ignore',
  });
  client = new Client({ name: 'sorvane-interop-v2', version: '1.0.0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  await standIn?.close();
  fs.rmSync(workDir, { recursive: true, force: true });
});

// The -32601 answer to the probe tells the client that the server speaks the initialize era.
test('auto negotiation settles on the initialize era', () => {
  assert.equal(client.getProtocolEra(), 'legacy');
  assert.equal(client.getNegotiatedProtocolVersion(), '2025-03-26');
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test('lists chat_to_image', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools, [tool]);
});

test('answers a question about the image fixture', async () => {
  const result = await client.callTool({ name: 'chat_to_image', arguments: { prompt, image_paths: [pixelPng] } });
  assert.deepEqual(result, { content: [{ type: 'text', text: answer }], isError: false });
  assertOnePost(standIn.posts, prompt);
});

test('the probe ran on a process of its own, and the session on a fresh one', () => {
  const [probe, session, ...rest] = readTranscript(transcript);
  assert.deepEqual(rest, []);
  assert.deepEqual(requestMethods(probe), ['server/discover']);
  assert.deepEqual(answerTo(probe, 'server/discover').error, { code: -32601, message: 'server/discover' });
  assert.deepEqual(requestMethods(session), ['initialize', 'tools/list', 'tools/call']);
  assert.equal(answerTo(session, 'initialize').result.protocolVersion, '2025-03-26');
});
