// Drives the real sorvane binary with the MCP Inspector's command-line client, as a user would run
// it, in each protocol era it offers: it lists the tool and calls it against a loopback stand-in
// for the chat-completions service. A recorder between the Inspector and the binary keeps every
// protocol line, so each test also checks which era the exchange really used.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  answer, answerTo, assertOnePost, assertServerInfo, binary, modernRevision, pixelPng, protocolVersionKey,
  readTranscript, recorder, requestMethods, requests, serverEnv, serverInfoKey, startStandIn, tool,
} from './stand-in.mjs';

assert.ok(binary, 'SORVANE_BINARY names the sorvane executable');

const here = path.dirname(fileURLToPath(import.meta.url));
const inspector = path.join(here, 'node_modules', '.bin', 'mcp-inspector');
const prompt = '图里有几个像素？';

// Runs one Inspector command against the binary behind the recorder, with a stand-in service and a
// home directory of its own. Resolves with the Inspector's exit code, its parsed JSON output, its
// standard error, the stand-in's posts and the transcript grouped by server process.
async function inspect(era, method, extraArgs = []) {
  const standIn = await startStandIn();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-inspector-'));
  const transcript = path.join(home, 'transcript.ndjson');
  const args = [
    '--cli', '--protocol-era', era, '--method', method, '--format', 'json',
    ...Object.entries(serverEnv(standIn.baseUrl)).flatMap(([key, value]) => ['-e', `${key}=${value}`]),
    ...extraArgs,
    '--', process.execPath, recorder, transcript, binary,
  ];
  try {
    const { code, stdout, stderr } = await new Promise((resolve) => {
      execFile(inspector, args, { env: { ...process.env, HOME: home }, timeout: 60000 },
        (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
    });
    return {
      code, stderr, output: stdout ? JSON.parse(stdout) : undefined,
      posts: standIn.posts, processes: fs.existsSync(transcript) ? readTranscript(transcript) : [],
    };
  } finally {
    await standIn.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

function callArgs() {
  return ['--tool-name', 'chat_to_image', '--tool-args-json', JSON.stringify({ prompt, image_paths: [pixelPng] })];
}

// One server process, ended normally by the end of its input.
function onlyProcess(run) {
  assert.equal(run.processes.length, 1, 'the Inspector starts the server once');
  const [proc] = run.processes;
  assert.equal(proc.exit, 0, 'the server ends normally');
  return proc;
}

// The initialize era: the handshake, then the requests asked for (`asked`, their methods).
function assertInitializeEra(proc, asked) {
  assert.deepEqual(requestMethods(proc), ['initialize', ...asked]);
  assert.equal(answerTo(proc, 'initialize').result.protocolVersion, '2025-03-26');
}

// The current revision: `server/discover`, then the requests asked for, every one naming the
// revision in its `_meta`, and no handshake. `auto` gets here too: the discover result tells it that
// the server speaks the current revision.
function assertModernEra(proc, asked) {
  assert.deepEqual(requestMethods(proc), ['server/discover', ...asked]);
  for (const request of requests(proc)) assert.equal(request.params._meta[protocolVersionKey], modernRevision);
  const discovered = answerTo(proc, 'server/discover').result;
  assert.deepEqual(discovered.supportedVersions, [modernRevision]);
  assert.deepEqual(discovered.capabilities, { tools: {} });
  assertServerInfo(discovered._meta[serverInfoKey]);
}

// What each era adds to a tool result as the Inspector prints it.
const noMeta = () => ({});
const serverInfoMeta = (proc) => ({
  _meta: { [serverInfoKey]: answerTo(proc, 'server/discover').result._meta[serverInfoKey] },
});

const eras = [
  { era: 'legacy', assertEra: assertInitializeEra, resultMeta: noMeta },
  { era: 'auto', assertEra: assertModernEra, resultMeta: serverInfoMeta },
  { era: 'modern', assertEra: assertModernEra, resultMeta: serverInfoMeta },
];

// Each run has its own server, stand-in and home directory, so the runs go side by side.
describe('the MCP Inspector CLI', { concurrency: true }, () => {
  for (const { era, assertEra, resultMeta } of eras) {
    test(`the Inspector in the ${era} era lists the tool`, async () => {
      const run = await inspect(era, 'tools/list');
      assert.equal(run.code, 0, run.stderr);
      assert.deepEqual(run.output.result.tools, [tool]);
      assertEra(onlyProcess(run), ['tools/list']);
    });

    test(`the Inspector in the ${era} era calls the tool`, async () => {
      const run = await inspect(era, 'tools/call', callArgs());
      assert.equal(run.code, 0, run.stderr);
      const proc = onlyProcess(run);
      // The Inspector lists the tools before it calls one.
      assertEra(proc, ['tools/list', 'tools/call']);
      assert.deepEqual(run.output.result, {
        ...resultMeta(proc), content: [{ type: 'text', text: answer }], isError: false,
      });
      assertOnePost(run.posts, prompt);
    });
  }
});
