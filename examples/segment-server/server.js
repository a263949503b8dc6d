#!/usr/bin/env node
'use strict';
// Serves one media file as an HLS VOD stream, cutting each segment on demand with tscarve.
//   node server.js SOURCE [--port 8080] [--host 127.0.0.1] [--target 4000] [--offset 10000]
//                         [--tscarve PATH] [--max-children 4] [--hls-js PATH/hls.min.js] [--video MODE]
//                         [--format ts|fmp4]
// Stateless: what a request gets depends only on the source file and the options, so any number of
// instances behind a load balancer answer alike, and a shared HTTP cache in front keeps each
// segment once.
const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { buildPlaylist, buildMaster } = require('./windows');

const USAGE = 'usage: server.js SOURCE [--port N] [--host H] [--target MS] [--offset MS] ' +
  '[--tscarve PATH] [--max-children N] [--hls-js FILE] [--video auto|h264|copy] [--format ts|fmp4]';

// The tool's status for a window with nothing at or after its start.
const EMPTY_WINDOW_STATUS = 4;

// A window of a file never changes: a cache may keep it for a year without asking again.
const SEGMENT_CACHE = 'public, max-age=31536000, immutable';
// The playlist costs nothing to serve, but a cache may hold it a little, so that players starting
// together ask the server once; a restart with another file or target shows within seconds.
const PLAYLIST_CACHE = 'public, max-age=10';

function parseArgs(argv) {
  const opts = { port: 8080, host: '127.0.0.1', target: 4000, offset: 10000, tscarve: 'tscarve',
    maxChildren: 4, hlsJs: null, video: null, format: null, source: null };
  const names = { '--port': 'port', '--host': 'host', '--target': 'target', '--offset': 'offset',
    '--tscarve': 'tscarve', '--max-children': 'maxChildren', '--hls-js': 'hlsJs', '--video': 'video',
    '--format': 'format' };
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
  // Absolute, so that the tool never takes a file name for one of its options.
  opts.source = path.resolve(opts.source);
  const least = { port: 0, target: 1, offset: 0, maxChildren: 1 };
  for (const k of Object.keys(least)) {
    if (!/^\d+$/.test(String(opts[k]))) throw new Error(`bad --${k}: ${opts[k]}`);
    opts[k] = Number(opts[k]);
    if (!Number.isSafeInteger(opts[k]) || opts[k] < least[k]) throw new Error(`bad --${k}: ${opts[k]}`);
  }
  return opts;
}

// The options every run of the tool gets, before SOURCE: cuts, init segments and playlists alike.
// --video and --format are left to the tool's own defaults when not given.
const toolOptions = (opts) => [...(opts.video === null ? [] : ['--video', opts.video]),
  ...(opts.format === null ? [] : ['--format', opts.format])];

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

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, (err, stdout) => (err ? reject(new Error(`${cmd} ${args.join(' ')}: ${err.message}`))
      : resolve(stdout)));
  });
}

// What every instance sees alike and what changes the bytes of a segment: the file (path, size,
// modification time), the tool and its libraries, the offset, the video mode and the format.
async function sourceIdentity(opts) {
  let real;
  let st;
  try {
    real = fs.realpathSync(opts.source);
    st = fs.statSync(real, { bigint: true });
  } catch (err) {
    throw new Error(`SOURCE must be a local file (its size and modification time make the ETags): ${err.message}`);
  }
  if (!st.isFile()) throw new Error(`${opts.source} is not a regular file`);
  const version = await run(opts.tscarve, ['--version']);
  // The format only when given, so that the TS segments keep the tags they had before it.
  return JSON.stringify([real, String(st.size), String(st.mtimeNs), version, opts.offset, opts.video,
    ...(opts.format === null ? [] : [opts.format])]);
}

const etagOf = (...parts) =>
  `"${crypto.createHash('sha256').update(JSON.stringify(parts)).digest('hex').slice(0, 32)}"`;

// True when the request's If-None-Match names `etag` (weak or strong) or is "*".
function notModified(req, etag) {
  const header = req.headers['if-none-match'];
  if (!header) return false;
  return header.split(',').some((tag) => {
    const t = tag.trim();
    return t === '*' || t === etag || t === `W/${etag}`;
  });
}

// The page plays master.m3u8 where there is one, so that its audio and subtitle tracks can be chosen.
const playerPage = (src) => `<!doctype html><meta charset="utf-8"><title>segment server</title>
<video id="v" controls muted autoplay style="width:100%;max-width:960px"></video>
<script src="hls.min.js"></script>
<script>
const v = document.getElementById('v');
if (window.Hls && Hls.isSupported()) { const h = new Hls(); h.loadSource('${src}'); h.attachMedia(v); }
else v.src = '${src}';
</script>
`;

// Cuts in progress, ended with the server.
const cuts = new Set();

// Runs `tscarve SOURCE DTS DUR STREAM OFFSET` (STREAM -1 for index.m3u8's segments), or
// `tscarve --init SOURCE [STREAM]` for an init segment, and streams what it writes. Headers go out with the
// first bytes, so a cut that fails before writing gets a status of its own; one that fails after
// loses its connection before the chunked body's end, so no client or cache takes it as whole.
function serveSegment(ctx, seg, etag, res) {
  const { opts, limiter, log } = ctx;
  const name = seg.uri;
  let child = null;
  let clientGone = false;
  let started = false;
  let finished = false;
  const stderrTail = [];

  const finish = (code, signal) => {
    if (finished) return;
    finished = true;
    cuts.delete(child);
    limiter.release();
    const how = signal ? `by ${signal}` : `with status ${code}`;
    log(`${name}: child ${child.pid ?? '-'} ended ${how}${clientGone ? ' after the client left' : ''}`);
    if (clientGone) return;
    if (code === 0 && started) { res.end(); return; }
    const said = Buffer.concat(stderrTail).toString('latin1').trim().split('\n').slice(-3).join(' | ');
    if (said) log(`${name}: tscarve said: ${said}`);
    if (started) {
      log(`${name}: connection aborted after a cut that ended ${how}`);
      res.destroy();
    } else if (code === EMPTY_WINDOW_STATUS) {
      send(res, 404, 'text/plain', `nothing to cut in ${name}\n`);
    } else {
      send(res, 502, 'text/plain', `the cut of ${name} failed\n`);
    }
  };

  const cancelWait = limiter.acquire(() => {
    if (clientGone) { limiter.release(); return; }
    // An argument vector, never a shell: SOURCE may hold any character.
    const args = seg.kind === 'init'
      ? [...toolOptions(opts), '--init', opts.source, ...(seg.stream === '-1' ? [] : [seg.stream])]
      : [...toolOptions(opts), opts.source, seg.dts, seg.dur, seg.stream, String(opts.offset)];
    child = spawn(opts.tscarve, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    cuts.add(child);
    if (child.pid) log(`${name}: child ${child.pid} started`);
    child.stderr.on('data', (chunk) => {
      stderrTail.push(chunk);
      if (stderrTail.length > 8) stderrTail.shift();
    });
    child.stdout.on('data', (chunk) => {
      if (clientGone) return;
      if (!started) {
        started = true;
        res.writeHead(200, segmentHeaders(seg, etag));
      }
      // Backpressure: a slow client slows the cut instead of filling memory.
      if (!res.write(chunk)) {
        child.stdout.pause();
        res.once('drain', () => child.stdout.resume());
      }
    });
    child.on('error', (err) => {
      log(`${name}: cannot run ${opts.tscarve}: ${err.message}`);
      finish(null, null);
    });
    child.on('close', finish);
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

// Fragmented MP4, the init segment and the media segments alike, as the MP4 that they make
// together: audio/mp4 where it holds audio alone (`seg.audio`), else video/mp4.
function contentType(seg) {
  if (seg.kind === 'vtt') return 'text/vtt; charset=utf-8';
  if (seg.kind === 'ts') return 'video/mp2t';
  return seg.audio ? 'audio/mp4' : 'video/mp4';
}

function segmentHeaders(seg, etag) {
  return { 'Content-Type': contentType(seg), 'Cache-Control': SEGMENT_CACHE, ETag: etag,
    'Access-Control-Allow-Origin': '*' };
}

// The bytes of a response depend on these alone: index.m3u8's segments keep the tags they had
// before there were renditions. An init segment is the same for every window.
function segmentTag(identity, seg) {
  if (seg.kind === 'init') return etagOf(identity, seg.stream, 'init');
  return seg.stream === '-1' ? etagOf(identity, seg.dts, seg.dur)
    : etagOf(identity, seg.stream, seg.dts, seg.dur, seg.kind === 'vtt');
}

// Node sends no body for HEAD, whatever is written.
function send(res, status, type, data, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(data),
    'Access-Control-Allow-Origin': '*', ...headers });
  res.end(data);
}

function sendNotModified(res, headers) {
  res.writeHead(304, { 'Access-Control-Allow-Origin': '*', ...headers });
  res.end();
}

async function start(opts, log = (line) => process.stderr.write(`${line}\n`)) {
  const { text, segments } = await buildPlaylist(opts.tscarve, opts.source, opts.target, null, toolOptions(opts));
  const identity = await sourceIdentity(opts);
  const byUri = new Map(segments.map((s) => [s.uri, s]));
  // Each playlist by its path, with its ETag.
  const playlists = new Map([['/index.m3u8', { text, tag: etagOf(identity, opts.target, text) }]]);
  // Without a master playlist (a tool that has none) index.m3u8 is still served.
  let master = null;
  try {
    master = await buildMaster(opts.tscarve, opts.source, opts.target, toolOptions(opts));
  } catch (err) {
    log(`no master.m3u8: ${err.message}`);
  }
  if (master) {
    playlists.set('/master.m3u8', { text: master.text, tag: etagOf(identity, opts.target, 'master', master.text) });
    for (const [uri, list] of master.playlists) {
      playlists.set(`/${uri}`, { text: list.text, tag: etagOf(identity, opts.target, uri, list.text) });
      for (const s of list.segments) byUri.set(s.uri, { ...s, audio: master.audio.has(uri) });
    }
    // An audio-only source's variant is its preferred audio, and index.m3u8 is that audio too.
    if (master.audio.has(master.variant)) for (const s of segments) byUri.set(s.uri, { ...s, audio: true });
  }
  const ctx = { opts, limiter: makeLimiter(opts.maxChildren), log };
  const hlsJs = opts.hlsJs ? fs.readFileSync(opts.hlsJs) : null;

  const server = http.createServer((req, res) => {
    // HEAD is answered as GET is, without the body and without cutting anything.
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      return send(res, 405, 'text/plain', 'GET and HEAD only\n', { Allow: 'GET, HEAD' });
    }
    // The path as sent, never normalised: only the exact names of the playlists are served.
    const pathname = req.url.split('?')[0];
    const list = playlists.get(pathname);
    if (list) {
      const headers = { 'Cache-Control': PLAYLIST_CACHE, ETag: list.tag };
      if (notModified(req, list.tag)) return sendNotModified(res, headers);
      return send(res, 200, 'application/vnd.apple.mpegurl', list.text, headers);
    }
    if (hlsJs && pathname === '/') return send(res, 200, 'text/html', playerPage(master ? 'master.m3u8' : 'index.m3u8'));
    if (hlsJs && pathname === '/hls.min.js') return send(res, 200, 'text/javascript', hlsJs);
    const seg = pathname.startsWith('/') ? byUri.get(pathname.slice(1)) : undefined;
    if (!seg) return send(res, 404, 'text/plain', 'not found\n');
    // HTTP/1.0 has no chunked body: a cut that fails halfway would look like a whole segment.
    if (req.httpVersion === '1.0') {
      return send(res, 505, 'text/plain', 'segments need HTTP/1.1 (nginx: proxy_http_version 1.1)\n');
    }
    const etag = segmentTag(identity, seg);
    if (notModified(req, etag)) {
      log(`${seg.uri}: not modified`);
      return sendNotModified(res, { 'Cache-Control': SEGMENT_CACHE, ETag: etag });
    }
    if (req.method === 'HEAD') {
      // The length is known only once the segment is cut.
      res.writeHead(200, segmentHeaders(seg, etag));
      return res.end();
    }
    return serveSegment(ctx, seg, etag, res);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port, opts.host, resolve);
  });
  const { port } = server.address();
  const masterUrl = master ? ` and http://${opts.host}:${port}/master.m3u8 (${master.playlists.size} media playlists)` : '';
  const media = segments.filter((s) => s.kind !== 'init');
  log(`serving ${path.basename(opts.source)} as http://${opts.host}:${port}/index.m3u8${masterUrl} ` +
    `(${media.length} segments${media.length < segments.length ? ' and an init segment' : ''}, ` +
    `target ${opts.target} ms, offset ${opts.offset} ms)`);
  return { server, port, segments };
}

if (require.main === module) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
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

module.exports = { start, parseArgs, makeLimiter, toolOptions };
