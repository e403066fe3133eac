// A release feed that takes its time: every request is answered after
// DELAY_MS milliseconds with 204 (no update), so that no prompt appears.
// Prints "listening <port>" once it accepts connections, and notes the time
// (ms since the epoch) of every request in LOG.
//   node slow-feed.mjs CERT KEY PORT DELAY_MS LOG
import { appendFileSync, readFileSync } from 'node:fs';
import https from 'node:https';

const [cert, key, port, delay, log] = process.argv.slice(2);
const server = https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  appendFileSync(log, `${Date.now()} ${req.url}\n`);
  setTimeout(() => {
    res.writeHead(204);
    res.end();
  }, Number(delay));
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write(`listening ${port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
