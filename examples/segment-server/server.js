#!/usr/bin/env node
'use strict';
// Serves one media file as an HLS VOD stream, cutting each segment on demand with tscarve.
//   node server.js SOURCE [--port 8080] [--host 127.0.0.1] [--target 4000] [--tscarve PATH]
//                         [--ffprobe PATH] [--max-children 4] [--hls-js PATH/hls.min.js]
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { listKeyframes, windowsFor, playlist } = require('./windows');

function parseArgs(argv) {
  const opts = { port: 8080, host: '127.0.0.1', target: 4000, tscarve: 'tscarve', ffprobe: 'ffprobe',
    maxChildren: 4, hlsJs: null, source: null };
  const names = { '--port': 'port', '--host': 'host', '--target': 'target', '--tscarve': 'tscarve',
    '--ffprobe': 'ffprobe', '--max-children': 'maxChildren', '--hls-js': 'hlsJs' };
  for (let i = 0; i < argv.length; i++) {
    const name = names[argv[i]];
    if (name) {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      opts[name] = argv[++i];
    } else if (opts.source === null && !argv[i].startsWith('--')) {
      opts.source = argv[i];
    } else {
      throw new Error(`unexpected argument ${argv[i]}`);
    }
  }
  if (opts.source === null) throw new Error('no SOURCE given');
  for (const k of ['port', 'target', 'maxChildren']) {
    opts[k] = Number(opts[k]);
    if (!Number.isInteger(opts[k]) || opts[k] < (k === 'port' ? 0 : 1)) throw new Error(`bad --${k}`);
  }
  return opts;
}

// At most `max` cuts run at once; later requests wait their turn in arrival order.
function makeLimiter(max) {
  let running = 0;
  const waiting = [];
  return {
    acquire(onGranted) {
      const ticket = { onGranted, cancelled: false };
      if (running < max) { running++; onGranted(); } else waiting.push(ticket);
      return () => { ticket.cancelled = true; };
    },
    release() {
      running--;
      while (waiting.length > 0) {
        const next = waiting.shift();
        if (next.cancelled) continue;
        running++;
        next.onGranted();
        return;
      }
    },
  };
}

const PLAYER_PAGE = `<!doctype html><meta charset="utf-8"><title>segment server</title>
<video id="v" controls muted autoplay style="width:100%;max-width:960px"></video>
<script src="hls.min.js"></script>
<script>
const v = document.getElementById('v');
if (window.Hls && Hls.isSupported()) { const h = new Hls(); h.loadSource('index.m3u8'); h.attachMedia(v); }
else v.src = 'index.m3u8';
</script>
`;

// Cuts in progress, ended with the server.
const cuts = new Set();

function serveSegment(opts, limiter, log, k, res) {
  const startMs = k * opts.target;
  let child = null;
  let clientGone = false;
  let started = false;
  const stderrTail = [];

  const cancelWait = limiter.acquire(() => {
    if (clientGone) { limiter.release(); return; }
    // An argument vector, never a shell: SOURCE may hold any character.
    child = spawn(opts.tscarve, [opts.source, String(startMs), String(opts.target), '-1', '0'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    cuts.add(child);
    if (child.pid) log(`seg_${k}: child ${child.pid} started`);
    child.stderr.on('data', (chunk) => {
      stderrTail.push(chunk);
      if (stderrTail.length > 8) stderrTail.shift();
    });
    child.stdout.on('data', (chunk) => {
      if (clientGone) return;
      if (!started) {
        started = true;
        res.writeHead(200, { 'Content-Type': 'video/mp2t', 'Access-Control-Allow-Origin': '*',
          'Cache-Control': 'max-age=3600' });
      }
      // Backpressure: a slow client slows the cut instead of filling memory.
      if (!res.write(chunk)) {
        child.stdout.pause();
        res.once('drain', () => child.stdout.resume());
      }
    });
    child.on('error', (err) => log(`seg_${k}: cannot run ${opts.tscarve}: ${err.message}`));
    child.on('close', (code, signal) => {
      cuts.delete(child);
      limiter.release();
      if (child.pid) {
        log(`seg_${k}: child ${child.pid} ended ${signal ? `by ${signal}` : `with status ${code}`}` +
          (clientGone ? ' after the client left' : ''));
      }
      if (clientGone) return;
      if (code === 0 && started) { res.end(); return; }
      const said = Buffer.concat(stderrTail).toString().trim().slice(-500);
      if (said) log(`seg_${k}: tscarve said: ${said}`);
      if (!started) {
        res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end(`tscarve failed on segment ${k}\n`);
      } else {
        res.destroy();
      }
    });
  });

  res.on('close', () => {
    if (res.writableFinished) return;
    clientGone = true;
    cancelWait();
    if (child && child.exitCode === null && child.signalCode === null) {
      child.stdout.destroy();
      child.kill('SIGTERM');
    }
  });
}

async function start(opts, log = (line) => process.stderr.write(`${line}\n`)) {
  const windows = windowsFor(await listKeyframes(opts.source, opts.ffprobe), opts.target);
  const body = playlist(windows);
  const limiter = makeLimiter(opts.maxChildren);
  const hlsJs = opts.hlsJs ? fs.readFileSync(opts.hlsJs) : null;

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const send = (status, type, data) => {
      res.writeHead(status, { 'Content-Type': type, 'Access-Control-Allow-Origin': '*' });
      res.end(data);
    };
    if (req.method !== 'GET') return send(405, 'text/plain', 'GET only\n');
    if (url.pathname === '/index.m3u8') return send(200, 'application/vnd.apple.mpegurl', body);
    const seg = /^\/seg_(\d+)\.ts$/.exec(url.pathname);
    if (seg) return serveSegment(opts, limiter, log, Number(seg[1]), res);
    if (hlsJs && url.pathname === '/') return send(200, 'text/html', PLAYER_PAGE);
    if (hlsJs && url.pathname === '/hls.min.js') return send(200, 'text/javascript', hlsJs);
    return send(404, 'text/plain', 'not found\n');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port, opts.host, resolve);
  });
  const { port } = server.address();
  log(`serving ${path.basename(opts.source)} as http://${opts.host}:${port}/index.m3u8 ` +
    `(${windows.length} segments, target ${opts.target} ms)`);
  return { server, port, windows };
}

if (require.main === module) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\nusage: server.js SOURCE [--port N] [--host H] [--target MS] ` +
      '[--tscarve PATH] [--ffprobe PATH] [--max-children N] [--hls-js FILE]\n');
    process.exit(2);
  }
  start(opts).catch((err) => { process.stderr.write(`${err.message}\n`); process.exit(1); });
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      for (const child of cuts) child.kill('SIGTERM');
      process.exit(0);
    });
  }
}

module.exports = { start, parseArgs, makeLimiter };
