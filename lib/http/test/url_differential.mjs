// Compares our URL parser (the url_tool executable given as the argument) with Node's URL on a
// table of cases and on a corpus generated from URL fragments. Every input must give the same
// serialisation or fail in both. Inputs that Node reads as a URL of a scheme we do not parse
// (file:, or a non-special scheme) are left out: our parser refuses those by design.
import { spawnSync } from 'node:child_process';
import { domainToUnicode } from 'node:url';

const tool = process.argv[2];
if (!tool) {
  console.error('usage: node url_differential.mjs URL_TOOL');
  process.exit(2);
}

// [input, base or null]
const table = [
  ['http://h/图片.png', null],
  ['http://h/p?q=中 文', null],
  ['http://h/p?q=a b#frag ment', null],
  ['https://h/a b/c d?x=y z#f g', null],
  ['http:\\\\h\\a\\b', null],
  ['http://h/a/./b/../c/%2e/%2E%2e/d', null],
  ['http://h/a/..', null],
  ['http://h/.', null],
  ['http://H.EXAMPLE:80/', null],
  ['https://h:443/', null],
  ['https://h:0443/', null],
  ['http://h:8080/', null],
  ['http://h:65536/', null],
  ['http://h:/', null],
  ['http://h:x/', null],
  ['http://0x7f.1/', null],
  ['http://0177.0.0.1/', null],
  ['http://2130706433/', null],
  ['http://127.1/', null],
  ['http://1.2.3.4./', null],
  ['http://256.0.0.1/', null],
  ['http://1.2.3.4.5/', null],
  ['http://foo.0x/', null],
  ['http://foo.09/', null],
  ['http://[::1]/', null],
  ['http://[0:0:0:0:0:0:0:1]:81/', null],
  ['http://[1:0:0:2:0:0:0:3]/', null],
  ['http://[::ffff:192.168.0.1]/', null],
  ['http://[::1/', null],
  ['http://[1::2::3]/', null],
  ['http://[::1.2.3.04]/', null],
  ['http://例え.jp/', null],
  ['http://Bücher.de/', null],
  ['http://ＥＸＡＭＰＬＥ.com/', null],
  ['http://xn--bcher-kva.de/', null],
  ['http://a%41.com/', null],
  ['http://a%2F.com/', null],
  ['http://a b.com/', null],
  ['http://a<b/', null],
  ['http://user:pa ss@h/', null],
  ['http://us@er:p@ss@h/', null],
  ['http://@h/', null],
  ['http://:@h/', null],
  ['http://', null],
  ['http:///h', null],
  ['https:h', null],
  ['  http://h/\t\npath\r  ', null],
  ['http://h/p?\'"<>`{}^|', null],
  ['http://h/p\'"<>`{}^|#\'"<>`{}^|', null],
  ['http://h/%zz%41', null],
  ['http://h?', null],
  ['http://h#', null],
  ['h', null],
  ['', 'http://h/a/b?q#f'],
  ['?x', 'http://h/a/b?q#f'],
  ['#y', 'http://h/a/b?q#f'],
  ['c', 'http://h/a/b?q#f'],
  ['../c', 'http://h/a/b?q#f'],
  ['../../../../c', 'http://h/a/b?q#f'],
  ['/c', 'http://h/a/b?q#f'],
  ['\\c', 'http://h/a/b?q#f'],
  ['//other/c', 'http://h/a/b?q#f'],
  ['\\\\other\\c', 'http://h/a/b?q#f'],
  ['http:c', 'http://h/a/b?q#f'],
  ['http:/c', 'http://h/a/b?q#f'],
  ['http://other', 'http://h/a/b?q#f'],
  ['https:c', 'http://h/a/b?q#f'],
  ['https://other/图', 'http://h/a/b?q#f'],
  ['.', 'http://h/a/b'],
  ['..', 'http://h/a/b'],
  ['./', 'http://h/a/b'],
];

// A small deterministic generator (mulberry32), so every run checks the same corpus.
let seed = 0x5eed;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];

const schemes = ['http:', 'https:', 'HTTP:', 'hTtPs:', 'ws:', 'ftp:', 'http', ''];
const slashes = ['//', '/', '', '\\\\', '/\\', '///', '\\/'];
const userinfos = ['', '', '', 'u@', 'u:p@', ':p@', 'u:@', 'a b:c d@', 'ü:ö@', 'a@b@', '%41@'];
const hosts = [
  'h', 'H', 'example.COM', 'a.b.c', '127.0.0.1', '0x7F.0.0.1', '017700000001', '4294967295',
  '4294967296', '1.2.3', '1.2.3.4.', '0.0.0.0x100', '09.1', '[::]', '[::1]', '[FFFF::]',
  '[1:2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7:8:9]', '[::127.0.0.1]', '[v1.x]', 'bücher.de',
  'MÜNCHEN.de', 'xn--mnchen-3ya.de', 'a..b', '.', '..', 'a%2eb', '%F0%9F%92%A9.com', 'a_b',
  'a~b', 'a!b', 'a$b', 'a%00b', 'a%b', 'a^b', '', '中国', 'ｆｕｌｌ.com', 'faß.de', 'a.b.',
];
const ports = ['', '', ':', ':0', ':80', ':443', ':00080', ':65535', ':65536', ':8a', ':21'];
const segments = [
  '', 'a', 'A', '.', '..', '%2e', '%2E%2e', '.%2E', 'a b', 'é', '中', '%', '%zz', '%4a', "'",
  '"', '<', '>', '`', '{', '}', '^', '|', '[', ']', ';', '=', '@', ':', '+', '~', '!', '$',
  '&', '(', '*', ',', '\\', '\u0001', '\u007f', '\u00a0', '\ud83d\ude00',
];
const queries = ['', '?', '?a=b', '?q=a b', "?'\"<>`", '?中', '?%', '?a?b', '?{}^|', '?#'];
const fragments = ['', '#', '#f', '#a b', '#"<>`', '#中', "#'{}^|", '#a#b', '#%'];
const bases = [
  null, null, 'http://h/a/b?q#f', 'https://h:8443/a/b/', 'http://[::1]/x', 'ws://w/',
];

function path() {
  let out = '';
  const count = Math.floor(random() * 4);
  for (let i = 0; i < count; i++) out += pick(['/', '/', '\\']) + pick(segments);
  return out;
}

const corpus = [];
for (let i = 0; i < 4000; i++) {
  const base = pick(bases);
  let input;
  if (base && random() < 0.4) {
    input = pick(['', '/', '//', '\\', '.', '..', './', '../']) + path().slice(1) +
            pick(queries) + pick(fragments);
  } else {
    input = pick(schemes) + pick(slashes) + pick(userinfos) + pick(hosts) + pick(ports) + path() +
            pick(queries) + pick(fragments);
  }
  if (random() < 0.1) input = pick([' ', '\t', '\u0000', '\u001f']) + input + pick([' ', '\n']);
  corpus.push([input, base]);
}

// Two known differences, each checked as narrowly as it can be:
// - The standard's path percent-encode set holds U+005E (^) since 2024; Node 20's URL predates
//   that, so its answer is brought up to date here before comparing.
// - libidn2 applies IDNA2008's validity rules on top of UTS #46, so a host with a symbol (an
//   emoji, say) fails with us where the standard gives its Punycode form.
const special = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:']);
function node_answer(input, base) {
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    return { expected: 'failure' };
  }
  if (!special.has(url.protocol)) return { expected: null };  // not ours to compare
  const symbolHost = /\p{S}/u.test(domainToUnicode(url.hostname));
  url.pathname = url.pathname.replaceAll('^', '%5E');
  return { expected: url.href, symbolHost };
}

const cases = [...table, ...corpus]
  .map(([input, base]) => ({ input, base, ...node_answer(input, base) }))
  .filter((c) => c.expected !== null);
const hex = (text) => Buffer.from(text, 'utf8').toString('hex');
const lines = cases.map((c) => `${hex(c.input)} ${c.base === null ? '-' : hex(c.base)}`);
const run = spawnSync(tool, [], { input: lines.join('\n') + '\n', encoding: 'utf8' });
if (run.status !== 0) {
  console.error(`url_tool failed: status ${run.status}\n${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.split('\n');
let differences = 0;
let symbolHosts = 0;
cases.forEach((c, i) => {
  if (answers[i] === c.expected) return;
  if (c.symbolHost && answers[i] === 'failure') {
    symbolHosts++;
    return;
  }
  differences++;
  if (differences <= 40) {
    console.error(`input ${JSON.stringify(c.input)} base ${JSON.stringify(c.base)}\n` +
                  `  node: ${c.expected}\n  ours: ${answers[i]}`);
  }
});
console.log(`${cases.length} inputs, ${differences} differences, ` +
            `${symbolHosts} hosts with symbols refused by libidn2`);
process.exit(differences === 0 ? 0 : 1);
