// Loaded into the runtime server through NODE_OPTIONS=--import by the start-up
// bench: notes when it listens and when the first page request arrives, in
// wall-clock seconds, without touching the server itself.
import { appendFileSync } from 'node:fs';
import http from 'node:http';

const file = process.env.BENCH_PROBE_FILE;
const now = () => (performance.timeOrigin + performance.now()) / 1000;
const emit = http.Server.prototype.emit;
let requested = false;
http.Server.prototype.emit = function (event, ...args) {
  if (file && event === 'listening') appendFileSync(file, `listening ${now()} ${process.pid}\n`);
  if (file && event === 'request' && !requested) {
    requested = true;
    appendFileSync(file, `request ${now()} ${process.pid}\n`);
  }
  return emit.call(this, event, ...args);
};
