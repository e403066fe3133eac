// A runtime server for the bridge tests: its page asks the shell's bridge for
// the commands in BRIDGE_CASES (a JSON list of [command, args]) and posts the
// answers back; the server appends each report, and its own start, to
// FIXTURE_RECORD as one JSON line.
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';

const recordFile = process.env.FIXTURE_RECORD;
const cases = process.env.BRIDGE_CASES ?? '[]';
const record = (event, fields = {}) =>
  appendFileSync(recordFile, JSON.stringify({ event, pid: process.pid, ...fields }) + '\n');

record('start');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

const page = `<!doctype html><title>bridge fixture</title><script>
(async () => {
  const answers = [];
  for (const [command, args] of ${cases}) {
    try {
      answers.push({ ok: await window.__shell.invoke(command, args) });
    } catch (error) {
      answers.push({ error });
    }
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify({ url: location.href, answers }) });
})();
</script>`;

createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/report') {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      record('report', JSON.parse(body));
      res.end();
    });
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
}).listen(Number(process.env.PORT), '127.0.0.1', () => record('listening'));
