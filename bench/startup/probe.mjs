// Loaded into the runtime server through NODE_OPTIONS=--import by the start-up
// benches: notes, in wall-clock seconds, when the server process started, when
// it listens, when the first connection (the shell's readiness probe) and the
// first page request arrive, and when the page shows its first frame after
// loading. For the last, the page gets a one-line script that reports the
// second animation frame after its load event (by then the first frame after
// the load has been produced) to /__bench/frame, which this probe answers
// itself. Nothing else of the server is touched.
import { appendFileSync } from 'node:fs';
import http from 'node:http';

const file = process.env.BENCH_PROBE_FILE;
const now = () => (performance.timeOrigin + performance.now()) / 1000;
const note = (event, seconds) => {
  if (file) appendFileSync(file, `${event} ${seconds} ${process.pid}\n`);
};
note('spawned', performance.timeOrigin / 1000);

const FRAME = '/__bench/frame';
const reporter = `<script>addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch('${FRAME}?t=' + (performance.timeOrigin + performance.now()) / 1000))));</script>`;

// The page may run the reporter and reach us, and nothing else besides.
function withReporter(res) {
  const writeHead = res.writeHead;
  res.writeHead = function (status, ...rest) {
    const headers = rest.find((item) => item && typeof item === 'object');
    if (headers && String(headers['Content-Type'] ?? '').startsWith('text/html'))
      headers['Content-Security-Policy'] = "default-src 'none'; style-src 'unsafe-inline'; " +
                                           "script-src 'unsafe-inline'; connect-src 'self'";
    return writeHead.call(this, status, ...rest);
  };
  const end = res.end;
  res.end = function (body, ...rest) {
    if (typeof body === 'string' && body.includes('</body>'))
      body = body.replace('</body>', `${reporter}\n</body>`);
    return end.call(this, body, ...rest);
  };
}

const emit = http.Server.prototype.emit;
const seen = new Set();
const first = (event) => !seen.has(event) && seen.add(event);
http.Server.prototype.emit = function (event, ...args) {
  if (event === 'listening') note('listening', now());
  if (event === 'connection' && first('connection')) note('connection', now());
  if (event === 'request') {
    const [req, res] = args;
    if (req.url.startsWith(FRAME)) {
      const reported = Number(new URL(req.url, 'http://127.0.0.1').searchParams.get('t'));
      if (first('frame')) note('frame', reported);
      res.writeHead(204).end();
      return true;
    }
    if (first('request')) note('request', now());
    withReporter(res);
  }
  return emit.call(this, event, ...args);
};
