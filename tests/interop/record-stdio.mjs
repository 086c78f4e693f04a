// Runs a stdio MCP server as a child and passes its standard streams through unchanged, while
// appending every protocol line in either direction to a transcript file, one JSON object a line:
//   {"pid":…, "dir":"in"|"out", "line":"…"}   a line the client sent (in) or the server wrote (out)
//   {"pid":…, "exit":code, "signal":name}     the server's end
// Usage: node record-stdio.mjs TRANSCRIPT COMMAND [ARGS…]. A client that ends this process with
// a signal ends the server with the same signal.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const [transcript, command, ...args] = process.argv.slice(2);
const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
const record = (entry) => fs.appendFileSync(transcript, `${JSON.stringify({ pid: child.pid, ...entry })}\n`);

// Splits a byte stream into lines, recording each complete one and any unterminated tail at the end.
function recordLines(stream, dir) {
  let pending = Buffer.alloc(0);
  stream.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    let end;
    while ((end = pending.indexOf(0x0a)) >= 0) {
      record({ dir, line: pending.subarray(0, end).toString('utf8') });
      pending = pending.subarray(end + 1);
    }
  });
  stream.on('end', () => {
    if (pending.length > 0) record({ dir, line: pending.toString('utf8') });
  });
}

recordLines(process.stdin, 'in');
recordLines(child.stdout, 'out');
process.stdin.pipe(child.stdin);
child.stdout.pipe(process.stdout);
child.stdin.on('error', () => {});
process.stdout.on('error', () => {});

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => child.kill(signal));
}
child.on('close', (code, signal) => {
  record({ exit: code, signal });
  process.exitCode = code ?? 1;
  process.stdin.destroy();
});
