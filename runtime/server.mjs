// The stand-in runtime server: a diagnostics page for what the desktop shell
// handed over. It listens on 127.0.0.1 at PORT only, answers only requests that
// carry the access token as the "token" query parameter or the session cookie
// that the token is exchanged for, and ends when its standard input reaches
// end-of-file, so that it never outlives the shell that started it.
//
// The shell's window waits for this server to listen, so only node:http is
// loaded before it does; everything else is loaded right after, while the
// window is still on its way.
import { createServer } from 'node:http';

// Filled in by loadModules(); the server awaits it before any use.
let execFile, createHash, randomBytes, timingSafeEqual, fsConstants, fs, mkdirSync, path;
let loaded = null;
function loadModules() {
  loaded ??= Promise.all([
    import('node:child_process'), import('node:crypto'), import('node:fs'), import('node:path'),
  ]).then(([childProcess, crypto, fsModule, pathModule]) => {
    ({ execFile } = childProcess);
    ({ createHash, randomBytes, timingSafeEqual } = crypto);
    ({ constants: fsConstants, promises: fs, mkdirSync } = fsModule);
    path = pathModule.default;
    tokenDigest = digest(token);
    // The cookie carries a session id of its own, never the token: a cookie
    // for 127.0.0.1 goes to every port of that address, whoever listens
    // there, and the token must reach nobody but this server.
    sessionId = randomBytes(32).toString('base64url');
    sessionDigest = digest(sessionId);
  });
  return loaded;
}

const COOKIE = 'tallyvox_session';
const PROBE_TIMEOUT_MS = 3000;
const TOOLS = [
  { variable: 'WHISPER_BIN', label: 'speech-to-text', versionFlag: '--version' },
  { variable: 'FFMPEG_BIN', label: 'audio/video converter', versionFlag: '-version' },
  { variable: 'AUDIO_CAPTURE_BIN', label: 'audio capture', versionFlag: '--version' },
];

function fail(message) {
  process.stderr.write(`[runtime] ${message}\n`);
  process.exit(1);
}

const port = Number(process.env.PORT);
if (!Number.isInteger(port) || port < 1 || port > 65535) fail('PORT must be a TCP port number');
const token = process.env.AUTH_TOKEN ?? '';
if (token.length === 0) fail('AUTH_TOKEN is not set');
let tokenDigest, sessionId, sessionDigest;
const dataDir = process.env.APP_DATA ?? '';
const startedAt = new Date();


function digest(text) {
  return createHash('sha256').update(text, 'utf8').digest();
}

// Compares digests, so that neither the length nor the content of a secret
// leaks through timing.
function matches(candidate, expected) {
  return typeof candidate === 'string' && timingSafeEqual(digest(candidate), expected);
}

function cookieValue(header, name) {
  for (const part of (header ?? '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return undefined;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// --- What the shell handed over --------------------------------------------

async function isExecutable(file) {
  try {
    const stat = await fs.stat(file);
    if (!stat.isFile()) return false;
    await fs.access(file, fsConstants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// A bare command name is found the way the shell's tools would be: on PATH.
async function locate(value) {
  if (value.includes('/')) return (await isExecutable(value)) ? path.resolve(value) : null;
  for (const dir of (process.env.PATH ?? '').split(':')) {
    if (!dir) continue;
    const candidate = path.join(dir, value);
    if (await isExecutable(candidate)) return candidate;
  }
  return null;
}

function runVersion(file, flag) {
  return new Promise((resolve) => {
    execFile(file, [flag], { timeout: PROBE_TIMEOUT_MS, maxBuffer: 1 << 20, windowsHide: true },
      (error, stdout, stderr) => {
        const firstLine = `${stdout}${stderr}`.split('\n').find((l) => l.trim()) ?? '';
        if (error && error.killed) resolve({ runs: false, detail: `no answer within ${PROBE_TIMEOUT_MS / 1000} s` });
        else if (error && typeof error.code !== 'number') resolve({ runs: false, detail: error.message });
        // Some tools answer a version flag with a non-zero status; they still ran.
        else resolve({ runs: true, detail: firstLine.trim().slice(0, 200) });
      });
  });
}

async function probeTool(tool) {
  const value = process.env[tool.variable] ?? '';
  if (!value) return { ...tool, value, found: null, runs: false, detail: 'not configured' };
  const found = await locate(value);
  if (!found) return { ...tool, value, found: null, runs: false, detail: 'not found' };
  return { ...tool, value, found, ...(await runVersion(found, tool.versionFlag)) };
}

async function prepareDataDir() {
  if (!dataDir) return { path: '', ok: false, detail: 'APP_DATA is not set' };
  try {
    mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    await fs.access(dataDir, fsConstants.W_OK);
    return { path: dataDir, ok: true, detail: 'ready' };
  } catch (error) {
    return { path: dataDir, ok: false, detail: error.message };
  }
}

// Started once listening, so that probing never delays readiness.
let diagnostics = null;
function diagnose() {
  diagnostics ??= Promise.all([Promise.all(TOOLS.map(probeTool)), prepareDataDir()])
    .then(([tools, data]) => ({ tools, data }));
  return diagnostics;
}

// --- The page ------------------------------------------------------------------

function renderPage({ tools, data }) {
  const rows = tools.map((t) => `
      <tr>
        <th scope="row">${escapeHtml(t.label)}<br><code>${escapeHtml(t.variable)}</code></th>
        <td><code>${escapeHtml(t.value || '—')}</code>${t.found && t.found !== t.value ? `<br><small>${escapeHtml(t.found)}</small>` : ''}</td>
        <td class="${t.found ? 'ok' : 'bad'}">${t.found ? 'yes' : 'no'}</td>
        <td class="${t.runs ? 'ok' : 'bad'}">${t.runs ? 'yes' : 'no'}<br><small>${escapeHtml(t.detail)}</small></td>
      </tr>`).join('');
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallyvox</title>
<style>
  :root { color-scheme: light dark; font-family: system-ui, sans-serif; }
  body { margin: 2rem; line-height: 1.4; }
  h1 { font-size: 1.4rem; margin: 0 0 .25rem; }
  p.lead { margin: 0 0 1.5rem; opacity: .75; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; vertical-align: top; padding: .45rem .6rem; border-bottom: 1px solid #8884; }
  thead th { font-size: .8rem; text-transform: uppercase; letter-spacing: .04em; opacity: .7; }
  code { font-size: .85em; word-break: break-all; }
  small { opacity: .7; }
  .ok { color: #1a7f37; } .bad { color: #c62828; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: .3rem 1rem; margin-top: 1.5rem; }
  dt { font-weight: 600; }
</style>
</head>
<body>
<h1>Tallyvox runtime</h1>
<p class="lead">The desktop shell started this server. These are the tools and the data directory it was given.</p>
<table>
  <thead><tr><th>Tool</th><th>Handed over</th><th>Exists</th><th>Runs</th></tr></thead>
  <tbody>${rows}
  </tbody>
</table>
<dl>
  <dt>Data directory</dt><dd><code>${escapeHtml(data.path || '—')}</code> <span class="${data.ok ? 'ok' : 'bad'}">${escapeHtml(data.detail)}</span></dd>
  <dt>Started by the shell</dt><dd>${process.env.SHELL_MANAGED === '1' ? 'yes' : 'no'}</dd>
  <dt>Node.js</dt><dd>${escapeHtml(process.version)}</dd>
  <dt>Running since</dt><dd>${escapeHtml(startedAt.toISOString())}</dd>
</dl>
</body>
</html>
`;
}

const securityHeaders = {
  'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

function send(res, status, type, body, extra = {}) {
  res.writeHead(status, { ...securityHeaders, 'Content-Type': type, ...extra });
  res.end(body);
}

const server = createServer(async (req, res) => {
  await loadModules();
  let url;
  try {
    url = new URL(req.url ?? '/', 'http://127.0.0.1');
  } catch {
    return send(res, 400, 'text/plain; charset=utf-8', 'bad request\n');
  }
  const queryToken = url.searchParams.get('token');
  const byQuery = queryToken !== null && matches(queryToken, tokenDigest);
  const byCookie = matches(cookieValue(req.headers.cookie, COOKIE), sessionDigest);
  if (!byQuery && !byCookie) return send(res, 403, 'text/plain; charset=utf-8', 'forbidden\n');

  // As narrow as a cookie for an IP address can be: no Domain, so no other
  // host; not readable by scripts; not sent with requests that other sites
  // start. Browsers ignore the port for cookies, and Secure is out of reach
  // over plain HTTP.
  const extra = byQuery
    ? { 'Set-Cookie': `${COOKIE}=${sessionId}; Path=/; HttpOnly; SameSite=Strict` }
    : {};
  if (req.method !== 'GET' && req.method !== 'HEAD')
    return send(res, 405, 'text/plain; charset=utf-8', 'method not allowed\n', { ...extra, Allow: 'GET, HEAD' });

  if (url.pathname === '/')
    return send(res, 200, 'text/html; charset=utf-8', renderPage(await diagnose()), extra);
  if (url.pathname === '/api/diagnostics')
    return send(res, 200, 'application/json', JSON.stringify(await diagnose()), extra);
  return send(res, 404, 'text/plain; charset=utf-8', 'not found\n', extra);
});

server.on('error', (error) => fail(`cannot listen on 127.0.0.1:${port}: ${error.message}`));
server.listen(port, '127.0.0.1', () => {
  process.stderr.write(`[runtime] listening on 127.0.0.1:${port}\n`);
  loadModules().then(diagnose);
});

// Standard input is the shell's pipe: end-of-file means the shell is gone.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
