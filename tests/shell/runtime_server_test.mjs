// The stand-in runtime server, run as the shell runs it: it answers only with
// the access token, creates its data directory and ends at stdin end-of-file.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

const script = process.env.RUNTIME_SERVER_SCRIPT;
const token = randomUUID();
const dir = mkdtempSync(path.join(tmpdir(), 'tvx-runtime-test-'));
const dataDir = path.join(dir, 'not', 'yet', 'data');
let server;
let port;
let output = '';

function freePort() {
  return new Promise((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function get(pathAndQuery, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: pathAndQuery, headers }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

before(async () => {
  port = await freePort();
  server = spawn(process.execPath, [script], {
    cwd: path.dirname(script),
    env: {
      ...process.env, PORT: String(port), AUTH_TOKEN: token, APP_DATA: dataDir,
      WHISPER_BIN: 'whisper-cli-that-is-not-there', FFMPEG_BIN: '/bin/true', AUDIO_CAPTURE_BIN: '',
      SHELL_MANAGED: '1',
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  server.stdout.on('data', (d) => (output += d));
  server.stderr.on('data', (d) => (output += d));
  const deadline = Date.now() + 10000;
  while (!output.includes('listening')) {
    assert.ok(Date.now() < deadline, `server did not listen: ${output}`);
    await new Promise((r) => setTimeout(r, 20));
  }
});

after(() => {
  server?.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
});

test('a request without the token, or with a wrong one, is refused with 403', async () => {
  for (const target of ['/', '/api/diagnostics', `/?token=${randomUUID()}`, '/?token=', '/favicon.ico'])
    assert.equal((await get(target)).status, 403, target);
  assert.equal((await get('/', { cookie: `tallyvox_session=${randomUUID()}` })).status, 403);
  // The token itself is no session: the cookie must hold the id the server gave out.
  assert.equal((await get('/', { cookie: `tallyvox_session=${token}` })).status, 403);
});

test('the token opens the page and sets a strict, http-only cookie with a random session id that works alone', async () => {
  const first = await get(`/?token=${token}`);
  assert.equal(first.status, 200);
  assert.match(first.headers['content-type'], /^text\/html/);
  const cookie = first.headers['set-cookie']?.[0] ?? '';
  assert.match(cookie, /HttpOnly/);
  assert.match(cookie, /SameSite=Strict/);
  assert.match(cookie, /; Path=\/(;|$)/);
  assert.doesNotMatch(cookie, /Domain=/i, 'no Domain: the cookie stays on 127.0.0.1');
  // A random session id of 256 bits, not the token in any form.
  const session = /^tallyvox_session=([A-Za-z0-9_-]+);/.exec(cookie)?.[1] ?? '';
  assert.equal(Buffer.from(session, 'base64url').length, 32, cookie);
  assert.ok(!cookie.includes(token) && !cookie.includes(token.replaceAll('-', '')), 'the cookie never holds the token');
  assert.equal((await get(`/?token=${token}`)).headers['set-cookie']?.[0], cookie, 'one session per server');
  // A real diagnostics page: every tool it was handed, and the data directory.
  for (const text of ['WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'whisper-cli-that-is-not-there', dataDir])
    assert.ok(first.body.includes(text), text);
  assert.ok(!first.body.includes(token), 'the page never shows the token');

  const again = await get('/api/diagnostics', { cookie: cookie.split(';')[0] });
  assert.equal(again.status, 200);
  const report = JSON.parse(again.body);
  const byName = Object.fromEntries(report.tools.map((t) => [t.variable, t]));
  assert.equal(byName.WHISPER_BIN.found, null);
  assert.equal(byName.FFMPEG_BIN.runs, true);
  assert.equal(byName.AUDIO_CAPTURE_BIN.detail, 'not configured');
  assert.equal(report.data.ok, true);
  assert.ok(existsSync(dataDir), 'the server creates its data directory');
  assert.ok(!output.includes(token), 'the token is never printed');
});

test('the server ends when its standard input reaches end-of-file', async () => {
  const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  server.stdin.end();
  let timer;
  const code = await Promise.race([exited, new Promise((r) => (timer = setTimeout(() => r('still running'), 5000)))]);
  clearTimeout(timer);
  assert.equal(code, 0);
});
