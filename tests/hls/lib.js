'use strict';
// Shared by the HLS checks: where the binary and the media are, the segment server as a separate
// process, plain HTTP GETs and the ffprobe/ffmpeg readings.
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const TOP = path.resolve(__dirname, '..', '..');
const TSCARVE = process.env.TSCARVE || path.join(TOP, 'build', 'tscarve');
const MEDIA = process.env.HLS_MEDIA || path.join(TOP, 'build', 'hls-media');
const SERVER = path.join(TOP, 'examples', 'segment-server', 'server.js');
// The server's default --offset: every written timestamp is this much later than the source's.
const OFFSET_MS = 10000;

// Each source with the target that gives it windows of uneven length.
const FIXTURES = [
  { name: 'h264_aac.mp4', target: 4000, label: 'H.264 + AAC' },
  // The transcoder never encodes the last partial AAC frame of a cut, so a seam may open by less
  // than one frame (1024 samples at 44.1 kHz) where the source's audio packets don't overlap.
  { name: 'h264_ac3.mp4', target: 5000, label: 'H.264 + AC-3 (transcoded)', maxGapMs: 1024 / 44.1 },
  { name: 'hevc_aac.mp4', target: 4000, label: 'HEVC + AAC', hevc: true },
  { name: 'audio_ahead.ts', target: 2000, label: 'H.264 + AAC stored 1 s ahead of its video (broadcast capture)' },
];
// Audio-only sources, transcoded to AAC; 2 s segments, so that 12 s of sound cross five joins.
const AUDIO_FIXTURES = [
  { name: 'tone.opus', target: 2000, label: 'Opus alone (transcoded)', rate: 48000 },
  { name: 'tone.ogg', target: 2000, label: 'Vorbis alone (transcoded)', rate: 44100 },
  { name: 'tone.mp3', target: 2000, label: 'MP3 alone (transcoded)', rate: 44100 },
];

// Video that no browser plays as it is, each window transcoded to H.264 as the server cuts it
// (`serverArgs`; VP9 by the tool's default). Segments of two source GOPs; the 1080i one is short, and
// has 1 s segments so that it too crosses four joins.
const VIDEO_FIXTURES = [
  { name: 'vt_mpeg2_1080i.ts', target: 1000, serverArgs: ['--video', 'h264'], label: 'MPEG-2 1080i 4:2:2 + MP2 (transcoded)' },
  // Two leading pictures of 40 ms before each keyframe but the first.
  { name: 'vt_mpeg2_576i.ts', target: 2000, serverArgs: ['--video', 'h264'], label: 'MPEG-2 576i with open GOPs + MP2 (transcoded)', leadingMs: 80 },
  // Matroska stamps each copied AAC frame to the millisecond: seams of under 1 ms.
  { name: 'vt_hevc10.mkv', target: 2000, serverArgs: ['--video', 'h264'], label: 'HEVC Main 10 + AAC (transcoded)', maxGapMs: 1 },
  { name: 'vt_vp9.webm', target: 2000, serverArgs: [], label: 'VP9 + Opus (transcoded by default)' },
  // AAC frames of 44.1 kHz last 2089.8 ticks: a frame's rounded duration may end a tick early.
  { name: 'vt_mpeg4.avi', target: 2000, serverArgs: ['--video', 'h264'], label: 'MPEG-4 Visual + MP3 (transcoded)', maxGapMs: 1 / 90 },
];

// Sources served as fragmented MP4 (`serverArgs`), which copies the video that MPEG-TS cannot
// carry; the ffmpeg program remuxes the served stream to MP4.
const FMP4 = ['--format', 'fmp4'];
const FMP4_FIXTURES = [
  { name: 'h264_aac.mp4', target: 4000, serverArgs: FMP4, fmp4: true, videoCodec: /^avc1\./, label: 'H.264 + AAC as fMP4' },
  // Its AAC grid starts before the first picture, as the transcoded fixtures' do.
  { name: 'vt_vp9.webm', target: 2000, serverArgs: FMP4, fmp4: true, videoCodec: /^vp09\./, transcodedAudio: true,
    label: 'VP9 + Opus (transcoded to AAC) as fMP4' },
  // MPEG-TS carries its parameter sets in band, and these change at 4 s (320x240, then 480x270).
  { name: 'size_change.ts', target: 2000, serverArgs: FMP4, fmp4: true, videoCodec: /^avc3\./, videoOnly: true,
    label: 'H.264 in MPEG-TS, its picture size changing midway, as fMP4 (avc3)' },
  { name: 'av1_aac.mp4', target: 2000, serverArgs: FMP4, fmp4: true, videoCodec: /^av01\./, label: 'AV1 + AAC as fMP4' },
  // Matroska stamps each copied AAC frame to the millisecond: seams of under 1 ms, and frame 0 ends
  // on the first keyframe, so no window owns it.
  { name: 'hevc_aac.mkv', target: 2000, serverArgs: FMP4, fmp4: true, videoCodec: /^hvc1\./, hevc: true,
    startLossMs: 1024 / 48, maxGapMs: 1, label: 'HEVC + AAC in Matroska as fMP4' },
];

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { maxBuffer: 1 << 30, encoding: 'buffer' }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

// A timestamp in the source's time base, brought to the 90 kHz output clock the way the cutter
// rescales it (nearest tick, halves away from zero).
function to90k(pts, tbNum, tbDen) {
  const num = BigInt(pts) * 90000n * BigInt(tbNum);
  const den = BigInt(tbDen);
  const mag = ((num < 0n ? -num : num) * 2n + den) / (2n * den);
  return num < 0n ? -mag : mag;
}

// Starts server.js on a free port; `logs` collects its stderr lines. `tscarve` replaces the tool.
function startServer(source, target, extra = [], tscarve = TSCARVE) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SERVER, source, '--port', '0', '--target', String(target),
      '--tscarve', tscarve, ...extra], { stdio: ['ignore', 'ignore', 'pipe'] });
    const logs = [];
    let pending = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      pending += text;
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        logs.push(line);
        const m = /http:\/\/127\.0\.0\.1:(\d+)\/index\.m3u8/.exec(line);
        if (m) {
          const base = `http://127.0.0.1:${m[1]}`;
          resolve({
            base, logs, pid: child.pid,
            stop: () => new Promise((done) => {
              if (child.exitCode !== null) return done();
              child.once('exit', done);
              child.kill('SIGTERM');
            }),
          });
        }
      }
    });
    child.once('exit', (code) => reject(new Error(`server exited with ${code}: ${logs.join('\n')}${pending}`)));
  });
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    }).on('error', reject);
  });
}

// The server's stderr reaches its `logs` on its own schedule, not with the response: polls `count()`
// for up to `limitMs` until it reaches `want`, and returns the last count.
async function countReaching(count, want, limitMs = 3000) {
  for (let waited = 0; ; waited += 20) {
    const n = count();
    if (n >= want || waited >= limitMs) return n;
    await new Promise((r) => setTimeout(r, 20));
  }
}

// One request with its path as given (nothing normalised), on a connection of its own. Resolves
// to the status, the headers, the body as far as it came, and whether the body ended cleanly.
function request(base, method, target, headers = {}) {
  const { port } = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', () => {});
      res.on('close', () => resolve({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks), complete: res.complete }));
    });
    req.on('error', reject);
    req.end();
  });
}

// The status line's code for a GET sent as HTTP/1.0.
function statusOverHttp10(base, target) {
  const { port } = new URL(base);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(port), '127.0.0.1', () => s.write(`GET ${target} HTTP/1.0\r\n\r\n`));
    let text = '';
    s.on('data', (d) => { text += d; });
    s.on('end', () => resolve(Number(text.split(' ')[1])));
    s.on('error', reject);
  });
}

function parsePlaylist(text) {
  const segments = [];
  let duration = null;
  for (const line of text.split('\n')) {
    const m = /^#EXTINF:([0-9.]+),/.exec(line);
    if (m) duration = Number(m[1]);
    else if (line && !line.startsWith('#')) {
      segments.push({ uri: line, duration });
      duration = null;
    }
  }
  return segments;
}

// The init segment that a playlist's #EXT-X-MAP names, or null.
function mapOf(text) {
  const m = /^#EXT-X-MAP:URI="([^"]*)"$/m.exec(text);
  return m ? m[1] : null;
}

// The types of the top-level MP4 boxes in `buf`, in order; null where a size runs past its end.
function boxes(buf) {
  const types = [];
  for (let at = 0; at < buf.length;) {
    if (at + 8 > buf.length) return null;
    let size = buf.readUInt32BE(at);
    if (size === 1 && at + 16 <= buf.length) size = Number(buf.readBigUInt64BE(at + 8));
    if (size < 8 || at + size > buf.length) return null;
    types.push(buf.toString('latin1', at + 4, at + 8));
    at += size;
  }
  return types;
}

// The boxes directly inside buf[from, to): { type, start (of the payload), end }.
function childBoxes(buf, from = 0, to = buf.length) {
  const out = [];
  for (let at = from; at + 8 <= to;) {
    const size = buf.readUInt32BE(at);
    if (size < 8 || at + size > to) break;
    out.push({ type: buf.toString('latin1', at + 4, at + 8), start: at + 8, end: at + size });
    at += size;
  }
  return out;
}

// The sample entry of each track of an init segment: its type (avc1, hvc1, vp09, av01, mp4a, ...)
// and the payloads of the boxes inside it by type (avcC, vpcC, av1C, esds, ...).
function sampleEntries(init) {
  const within = (box, type) => childBoxes(init, box.start, box.end).filter((b) => b.type === type);
  const entries = [];
  for (const moov of childBoxes(init).filter((b) => b.type === 'moov')) {
    for (const trak of within(moov, 'trak')) {
      for (const stsd of within(trak, 'mdia').flatMap((b) => within(b, 'minf')).flatMap((b) => within(b, 'stbl'))
        .flatMap((b) => within(b, 'stsd'))) {
        // A full box with an entry count, then the entries.
        for (const entry of childBoxes(init, stsd.start + 8, stsd.end)) {
          // After the sample entry's fields: 78 bytes for a visual one, 28 for an audio one.
          const fields = ['mp4a', 'Opus', 'ac-3', 'ec-3'].includes(entry.type) ? 28 : 78;
          const config = {};
          for (const b of childBoxes(init, entry.start + fields, entry.end)) config[b.type] = init.subarray(b.start, b.end);
          entries.push({ type: entry.type, config });
        }
      }
    }
  }
  return entries;
}

// The video and audio packets of `file`, their times in each stream's time base; `in90k`: on the
// 90 kHz clock whatever the container's (a TS has no other, an MP4 track its own timescale).
async function packets(file, in90k = false) {
  const out = await run('ffprobe', ['-v', 'error', '-show_entries',
    'stream=index,codec_type,codec_name,time_base:packet=stream_index,pts,dts,duration', '-of', 'json', file]);
  const doc = JSON.parse(out.toString());
  const byType = { video: [], audio: [] };
  for (const p of doc.packets || []) {
    const s = doc.streams.find((st) => st.index === p.stream_index);
    const [num, den] = s.time_base.split('/').map(Number);
    const t = (v) => (in90k ? Number(to90k(v, num, den)) : v);
    if (byType[s.codec_type]) byType[s.codec_type].push({ pts: t(p.pts), dts: t(p.dts), duration: t(p.duration || 0) });
  }
  return { streams: doc.streams, ...byType };
}

// The md5 of every decoded picture of the first video stream, in output order, each at its own size
// (-autoscale 0: the pictures of a source whose size changes are not scaled to the first's).
async function frameHashes(file) {
  const out = await run('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-map', '0:v:0',
    '-fps_mode', 'passthrough', '-autoscale', '0', '-f', 'framemd5', '-']);
  return out.toString().split('\n').filter((l) => l && !l.startsWith('#'))
    .map((l) => l.split(',')[5].trim());
}

// Counts tscarve processes whose parent is `ppid`, zombies included: an unreaped child is a leak too.
function tscarveChildren(ppid) {
  let n = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch { continue; }
    const m = /^\d+ \((.*)\) (\S) (\d+)/.exec(stat);
    if (m && m[1] === 'tscarve' && Number(m[3]) === ppid) n++;
  }
  return n;
}

module.exports = { TOP, TSCARVE, MEDIA, FIXTURES, AUDIO_FIXTURES, VIDEO_FIXTURES, FMP4_FIXTURES, OFFSET_MS, run, to90k, startServer, countReaching, get, request,
  statusOverHttp10, parsePlaylist, mapOf, boxes, sampleEntries, packets, frameHashes, tscarveChildren };
