'use strict';
// The served stream read start to end by two HLS clients of their own kind: the ffmpeg program's
// HLS demuxer (remuxing) and GStreamer's playbin (decoding). Each must get every picture of the
// source, and print no warning that is not accounted for: either the same client prints it for the
// source remuxed whole by the ffmpeg program (a property of the source), or it is listed in KNOWN
// with its cause. Every warning is printed with its count.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TOP, TSCARVE, MEDIA, FIXTURES, AUDIO_FIXTURES, VIDEO_FIXTURES, FMP4_FIXTURES, run, startServer, get, parsePlaylist,
  packets, frameHashes, sampleEntries } = require('./lib');

const LIMIT_MS = 120000;

// Warnings that are accounted for: faults of the joins owned elsewhere (each a fault until its fix
// lands), and what comes from the client's own set-up or the way the server sends. Continuity
// counters and PAT/PMT order are the tool's to keep: any break of theirs fails here.
const KNOWN = [
  { client: 'ffmpeg', re: /^\[mpegts @ \S+\] Non-monotonous DTS in output stream 0:1; previous: \d+, current: \d+; changing to \d+\. This may result in incorrect timestamps in the output file\.$/,
    cause: 'audio frames at a join are in both segments (overlap): the remuxer keeps them with bumped stamps' },
  { client: 'gstreamer', re: /^audioresample gst_audio_resample_check_discont: encountered timestamp discontinuity of \d+ samples = [\d:.]+$/,
    cause: 'audio frames at a join are in both segments (overlap): the sound steps back at the join' },
  { client: 'gstreamer', re: /^adaptivedemux _src_chain: Bitrate for fragment not available$/,
    cause: 'segments are chunked, without Content-Length, as they are cut; the same segments from a static server give none' },
  { client: 'gstreamer', re: /^adaptivedemux2 gst_adaptive_demux_change_state: error: Element requires a streams-aware context\.$/,
    cause: 'playbin (not playbin3) cannot run hlsdemux2 and falls back to hlsdemux' },
  { client: 'gstreamer', re: /^decodebin connect_pad: Couldn't set hlsdemux2-0 to READY$/,
    cause: 'the same fallback to hlsdemux' },
  { client: 'gstreamer', re: /^structure priv_gst_structure_append_to_gstring: No value transform to serialize field 'session' of type 'GstSoupSession'$/,
    cause: 'gst-launch printing the HTTP session context of each download, not the stream' },
];

// Runs `cmd` with a time limit; resolves to { status, stdout, stderr, fd3, fd4 } (fd3/fd4: what the
// child wrote on those descriptors, when `fds` asks for them, as Buffers).
function runBounded(cmd, args, env = {}, fds = 0) {
  return new Promise((resolve, reject) => {
    const stdio = ['ignore', 'pipe', 'pipe', ...Array(fds).fill('pipe')];
    const child = spawn(cmd, args, { stdio, env: { ...process.env, ...env } });
    const got = stdio.map(() => []);
    for (let i = 1; i < stdio.length; i++) child.stdio[i].on('data', (d) => got[i].push(d));
    const timer = setTimeout(() => child.kill('SIGKILL'), LIMIT_MS);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const buf = got.map((g) => Buffer.concat(g));
      resolve({ status, signal, stdout: buf[1].toString(), stderr: buf[2].toString(), fd3: buf[3], fd4: buf[4] });
    });
  });
}

// The ffmpeg program's warnings, one per line, as printed.
const ffmpegWarnings = (stderr) => stderr.split('\n').filter((l) => l.trim() !== '');

// GStreamer's WARN and ERROR log lines as "category function: message", and gst-launch's own
// WARNING/ERROR messages.
function gstreamerWarnings(stderr, stdout) {
  const out = [];
  for (const raw of stderr.split('\n')) {
    const line = raw.replace(/\x1b\[[0-9;]*m/g, '');
    const m = /\s(WARN|ERROR)\s+(\S+)\s+[^\s:]+:\d+:([^:]+):(?:<[^>]*>)?\s?(.*)$/.exec(line);
    if (m) out.push(`${m[1] === 'ERROR' ? 'ERROR ' : ''}${m[2]} ${m[3]}: ${m[4]}`);
    else if (line.trim() !== '') out.push(`unparsed: ${line}`);
  }
  for (const line of stdout.split('\n')) if (/^(WARNING|ERROR)\b/.test(line)) out.push(`gst-launch: ${line}`);
  return out;
}

// Lines with their numbers and addresses made alike, counted.
function tally(lines) {
  const kinds = new Map();
  for (const line of lines) {
    const key = line.replace(/0x[0-9a-f]{6,}/g, 'ADDR').replace(/\b\d+\b/g, 'N');
    const k = kinds.get(key) || { count: 0, example: line };
    k.count++;
    kinds.set(key, k);
  }
  return kinds;
}

// Prints every warning kind with its count and where it is accounted for; fails on the rest.
function judge(client, label, served, baseline, known = KNOWN) {
  const base = tally(baseline);
  const unexplained = [];
  console.log(`${client} on ${label}: ${served.length} warning lines` +
    ` (${baseline.length} on the source remuxed whole by the ffmpeg program)`);
  for (const [key, k] of tally(served)) {
    const found = known.find((w) => w.client === client && w.re.test(k.example));
    const inSource = base.has(key) && base.get(key).count >= k.count;
    const why = found ? `known: ${found.cause}` : inSource ? 'also on the source alone' : 'UNEXPLAINED';
    console.log(`  ${String(k.count).padStart(4)} × ${k.example}\n         ${why}`);
    if (!found && !inSource) unexplained.push(`${k.count} × ${k.example}`);
  }
  assert.deepEqual(unexplained, [], `${client} warnings that nothing accounts for`);
}

function gstreamerPlay(uri) {
  // Pictures as raw frames on descriptor 3, the sound as 16-bit stereo at 48 kHz on 4; no clock.
  return runBounded('gst-launch-1.0', ['playbin', `uri=${uri}`, 'video-sink=fdsink fd=3 sync=false',
    'audio-sink=audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=2,rate=48000 ! fdsink fd=4 sync=false'],
  { GST_DEBUG: '2', GST_DEBUG_NO_COLOR: '1' }, 2);
}

const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');

// The RFC 6381 string of an init segment's sample entry, read from its configuration box.
function codecOf(entry) {
  const hex = (b) => b.toString(16).padStart(2, '0');
  const c = entry.config;
  if ((entry.type === 'avc1' || entry.type === 'avc3') && c.avcC) return `${entry.type}.${hex(c.avcC[1])}${hex(c.avcC[2])}${hex(c.avcC[3])}`;
  if ((entry.type === 'hvc1' || entry.type === 'hev1') && c.hvcC) {
    const h = c.hvcC;
    const compat = h.readUInt32BE(2);
    let reversed = 0;
    for (let bit = 0; bit < 32; bit++) if (compat & (1 << bit)) reversed |= 1 << (31 - bit);
    const constraints = [...h.subarray(6, 12)];
    while (constraints.length && constraints[constraints.length - 1] === 0) constraints.pop();
    return [`${entry.type}.${['', 'A', 'B', 'C'][h[1] >> 6]}${h[1] & 0x1f}`, (reversed >>> 0).toString(16).toUpperCase(),
      `${(h[1] >> 5) & 1 ? 'H' : 'L'}${h[12]}`, ...constraints.map((b) => hex(b).toUpperCase())].join('.');
  }
  // vpcC is a full box: version and flags first.
  if (entry.type === 'vp09' && c.vpcC) {
    const v = c.vpcC;
    return `vp09.${String(v[4]).padStart(2, '0')}.${String(v[5]).padStart(2, '0')}.${String(v[6] >> 4).padStart(2, '0')}`;
  }
  if (entry.type === 'av01' && c.av1C) {
    const a = c.av1C;
    const depth = (a[2] >> 6) & 1 ? ((a[2] >> 5) & 1 ? 12 : 10) : 8;
    return `av01.${a[1] >> 5}.${String(a[1] & 0x1f).padStart(2, '0')}${a[2] >> 7 ? 'H' : 'M'}.${String(depth).padStart(2, '0')}`;
  }
  if (entry.type === 'mp4a' && c.esds) {
    // The descriptors after the full box's header: ES (3), its decoder configuration (4), and in
    // that the AudioSpecificConfig (5), whose first five bits are the object type.
    const e = c.esds;
    for (let at = 4; at < e.length;) {
      const tag = e[at++];
      let size = 0;
      for (let k = 0; k < 4; k++) {
        const b = e[at++];
        size = (size << 7) | (b & 0x7f);
        if (!(b & 0x80)) break;
      }
      if (tag === 3) at += 3;
      else if (tag === 4) at += 13;
      else if (tag === 5) return `mp4a.40.${e[at] >> 3}`;
      else at += size;
    }
  }
  return entry.type;
}

// The container each format's stream is remuxed to by the ffmpeg program: TS, or MP4 for the
// codecs that TS cannot carry. The source remuxed whole the same way is the baseline; its audio
// becomes AAC, as the segments' does.
const REMUX = {
  ts: { ext: 'ts', args: ['-f', 'mpegts'], source: ['-c', 'copy'] },
  fmp4: { ext: 'mp4', args: ['-f', 'mp4', '-movflags', 'frag_keyframe+empty_moov+default_base_moof'],
    source: ['-c:v', 'copy', '-c:a', 'aac', '-b:a', '96k'] },
};

for (const fx of [...FIXTURES, ...FMP4_FIXTURES]) {
  const form = REMUX[fx.fmp4 ? 'fmp4' : 'ts'];
  describe(`HLS clients on ${fx.label}`, { timeout: 2 * LIMIT_MS + 60000 }, () => {
    const source = path.join(MEDIA, fx.name);
    let server;
    let dir;
    let remuxed;
    let want;
    let segs;

    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-clients-'));
      remuxed = path.join(dir, `source.${form.ext}`);
      await run('ffmpeg', ['-nostdin', '-v', 'error', '-i', source, '-map', '0', ...form.source, ...form.args, '-y', remuxed]);
      want = await frameHashes(source);
      server = await startServer(source, fx.target, fx.serverArgs || []);
      segs = parsePlaylist((await get(`${server.base}/index.m3u8`)).body.toString());
    });
    after(async () => {
      await server?.stop();
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    it('the ffmpeg program remuxes every picture of it', async () => {
      const out = path.join(dir, `ffmpeg.${form.ext}`);
      const remux = (input, file) => runBounded('ffmpeg', ['-nostdin', '-hide_banner', '-v', 'warning',
        '-i', input, '-map', '0', '-c', 'copy', ...form.args, '-y', file]);
      const r = await remux(`${server.base}/index.m3u8`, out);
      assert.equal(r.status, 0, r.stderr);
      const baseline = await remux(remuxed, path.join(dir, `baseline.${form.ext}`));
      assert.equal(baseline.status, 0, baseline.stderr);

      const got = await frameHashes(out);
      assert.equal(got.length, want.length, 'pictures');
      assert.deepEqual(got, want, 'the pictures differ from the source\'s');
      const src = await packets(source);
      const copied = await packets(out);
      const audioSeconds = (p) => {
        const audio = p.streams.find((st) => st.codec_type === 'audio');
        if (!audio) return 0;
        const [num, den] = audio.time_base.split('/').map(Number);
        return (p.audio.reduce((sum, a) => sum + a.duration, 0) * num) / den;
      };
      console.log(`ffmpeg on ${fx.label}: ${copied.video.length} video packets of ${src.video.length}; ` +
        `${copied.audio.length} audio packets lasting ${audioSeconds(copied).toFixed(3)} s, the source's ` +
        `${src.audio.length} ${audioSeconds(src).toFixed(3)} s (${segs.length} segments)`);
      judge('ffmpeg', fx.label, ffmpegWarnings(r.stderr), ffmpegWarnings(baseline.stderr));
    });

    // A client that sets up its decoders from the master playlist must be told what it will get.
    if (fx.fmp4) {
      it('its master playlist names the codecs of its init segment', async () => {
        const master = (await get(`${server.base}/master.m3u8`)).body.toString();
        const listed = /^#EXT-X-STREAM-INF:.*CODECS="([^"]*)"/m.exec(master);
        assert.ok(listed, master);
        const init = await get(`${server.base}/init.mp4`);
        assert.equal(init.status, 200);
        const held = sampleEntries(init.body).map(codecOf);
        console.log(`${fx.label}: master.m3u8 names ${listed[1]}; init.mp4 holds ${held.join(',')}`);
        assert.deepEqual(listed[1].split(',').sort(), held.sort());
      });
    }

    it('GStreamer plays every picture of it to the end', async () => {
      const r = await gstreamerPlay(`${server.base}/index.m3u8`);
      assert.equal(r.status, 0, `${r.stdout}\n${r.stderr.slice(-2000)}`);
      assert.match(r.stdout, /Got EOS from element "playbin0"/);
      const baseline = await gstreamerPlay(`file://${remuxed}`);
      assert.equal(baseline.status, 0, baseline.stdout);

      // The raw pictures, each of the size the source decodes it at (which may change midway).
      const frames = JSON.parse((await run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
        'frame=width,height,pix_fmt', '-of', 'json', source])).toString()).frames;
      const got = [];
      let at = 0;
      for (const f of frames) {
        assert.equal(f.pix_fmt, 'yuv420p');
        const frameBytes = (f.width * f.height * 3) / 2;
        if (at + frameBytes > r.fd3.length) break;
        got.push(md5(r.fd3.subarray(at, at + frameBytes)));
        at += frameBytes;
      }
      assert.equal(at, r.fd3.length, `${r.fd3.length} bytes of pictures`);
      assert.equal(got.length, want.length, 'pictures');
      assert.deepEqual(got, want, 'the pictures differ from the source\'s');

      const seconds = (b) => b.length / 4 / 48000;
      const hasAudio = (await packets(source)).audio.length > 0;
      const srcAudio = hasAudio ? await run('ffmpeg', ['-nostdin', '-v', 'error', '-i', source, '-map', '0:a:0',
        '-ac', '2', '-ar', '48000', '-f', 's16le', '-']) : Buffer.alloc(0);
      const surplus = seconds(r.fd4) - seconds(srcAudio);
      console.log(`GStreamer on ${fx.label}: ${got.length} pictures of ${want.length}; ` +
        `${seconds(r.fd4).toFixed(3)} s of sound for the source's ${seconds(srcAudio).toFixed(3)} s ` +
        `(${surplus >= 0 ? '+' : ''}${(surplus * 1000).toFixed(1)} ms; the source alone: ${seconds(baseline.fd4).toFixed(3)} s)`);
      // Gaps at the joins lose sound; the segment checks bound each one. Some sources start with
      // sound that no window owns (the fixture says why).
      const allowed = ((fx.maxGapMs || 0) * (segs.length - 1) + (fx.startLossMs || 0)) / 1000;
      assert.ok(surplus >= -allowed - 0.001, `${(-surplus * 1000).toFixed(1)} ms of sound missing`);
      judge('gstreamer', fx.label, gstreamerWarnings(r.stderr, r.stdout), gstreamerWarnings(baseline.stderr, baseline.stdout));
    });
  });
}

// The real files of public test suites: each master playlist names what its init segment holds.
const SHARED = path.join(TOP, '..', 'shared', 'media');
describe('the shared media as fMP4', { skip: !fs.existsSync(SHARED) && `${SHARED} is absent` }, () => {
  it('each master playlist names the codecs of its init segment', async () => {
    const files = fs.readdirSync(SHARED).filter((f) => f !== 'MANIFEST.md' && f !== 'ffprobe' && !f.startsWith('.'));
    const differ = [];
    for (const f of files) {
      const source = path.join(SHARED, f);
      const master = (await run(TSCARVE, ['--format', 'fmp4', '--master', source, '2000'])).toString();
      const listed = (/^#EXT-X-STREAM-INF:.*CODECS="([^"]*)"/m.exec(master) || [])[1];
      const held = sampleEntries(await run(TSCARVE, ['--format', 'fmp4', '--init', source])).map(codecOf);
      console.log(`${f}: master.m3u8 names ${listed}; init.mp4 holds ${held.join(',')}`);
      if (!listed || listed.split(',').sort().join() !== held.sort().join()) differ.push(f);
    }
    assert.deepEqual(differ, []);
    assert.ok(files.length > 0);
  });
});

// Audio-only sources, transcoded: the joined segments are one AAC stream. Neither client may
// complain of a join; what else it prints must come from its own set-up (KNOWN) or show on the
// ffmpeg program's own HLS of the same source too. The remux holds one gapless run of AAC frames,
// and the sound lasts as long as the source's, within one AAC frame.
const JOIN_FAULTS = KNOWN.filter((w) => /at a join/.test(w.cause));
const joinFaults = (client, lines) => lines.filter((l) => JOIN_FAULTS.some((w) => w.client === client && w.re.test(l)));

for (const fx of AUDIO_FIXTURES) {
  describe(`HLS clients on ${fx.label}`, { timeout: 2 * LIMIT_MS + 60000 }, () => {
    const source = path.join(MEDIA, fx.name);
    const frameSeconds = 1024 / fx.rate;
    let server;
    let dir;
    let segs;
    let sourceSeconds;
    let peer;

    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-clients-'));
      peer = path.join(dir, 'peer.m3u8');
      await run('ffmpeg', ['-nostdin', '-v', 'error', '-i', source, '-map', '0:a:0', '-c:a', 'aac', '-b:a', '96k',
        '-f', 'hls', '-hls_time', String(fx.target / 1000), '-hls_playlist_type', 'vod',
        '-hls_segment_filename', path.join(dir, 'peer%d.ts'), peer]);
      server = await startServer(source, fx.target);
      segs = parsePlaylist((await get(`${server.base}/index.m3u8`)).body.toString());
      const pcm = await run('ffmpeg', ['-nostdin', '-v', 'error', '-i', source, '-map', '0:a:0',
        '-ac', '2', '-ar', '48000', '-f', 's16le', '-']);
      sourceSeconds = pcm.length / 4 / 48000;
    });
    after(async () => {
      await server?.stop();
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    it('the ffmpeg program remuxes one gapless AAC stream of it', async () => {
      const out = path.join(dir, 'ffmpeg.ts');
      const remux = (input, file) => runBounded('ffmpeg', ['-nostdin', '-hide_banner', '-v', 'warning',
        '-i', input, '-map', '0', '-c', 'copy', '-f', 'mpegts', '-y', file]);
      const r = await remux(`${server.base}/index.m3u8`, out);
      assert.equal(r.status, 0, r.stderr);
      const baseline = await remux(peer, path.join(dir, 'baseline.ts'));
      assert.equal(baseline.status, 0, baseline.stderr);
      const audio = (await packets(out)).audio;
      const frameTicks = (1024 * 90000) / fx.rate;
      const breaks = [];
      for (let i = 1; i < audio.length; i++) {
        const step = audio[i].pts - audio[i - 1].pts;
        if (Math.abs(step - frameTicks) >= 1) breaks.push(`frame ${i}: step ${step}`);
      }
      const seconds = audio.length * frameSeconds;
      console.log(`ffmpeg on ${fx.label}: ${audio.length} AAC frames, ${seconds.toFixed(3)} s for the source's ` +
        `${sourceSeconds.toFixed(3)} s (${segs.length} segments); ${breaks.length} breaks`);
      assert.deepEqual(breaks, [], 'AAC stamps that do not step one frame');
      assert.ok(Math.abs(seconds - sourceSeconds) <= frameSeconds + 0.001, `${seconds} s of AAC for ${sourceSeconds} s`);
      const warnings = ffmpegWarnings(r.stderr);
      judge('ffmpeg', fx.label, warnings, ffmpegWarnings(baseline.stderr));
      assert.deepEqual(joinFaults('ffmpeg', warnings), [], 'complaints about a join');
    });

    it('GStreamer plays it to the end without a break', async () => {
      const r = await gstreamerPlay(`${server.base}/index.m3u8`);
      assert.equal(r.status, 0, `${r.stdout}\n${r.stderr.slice(-2000)}`);
      assert.match(r.stdout, /Got EOS from element "playbin0"/);
      const baseline = await gstreamerPlay(`file://${peer}`);
      assert.equal(baseline.status, 0, baseline.stdout);
      const seconds = r.fd4.length / 4 / 48000;
      console.log(`GStreamer on ${fx.label}: ${seconds.toFixed(3)} s of sound for the source's ${sourceSeconds.toFixed(3)} s`);
      assert.ok(Math.abs(seconds - sourceSeconds) <= frameSeconds + 0.001, `${seconds} s of sound for ${sourceSeconds} s`);
      const warnings = gstreamerWarnings(r.stderr, r.stdout);
      judge('gstreamer', fx.label, warnings, gstreamerWarnings(baseline.stderr, baseline.stdout));
      assert.deepEqual(joinFaults('gstreamer', warnings), [], 'complaints about a join');
    });
  });
}

// Video transcoded by the server: both clients get every picture of the source, and say nothing
// that they do not say of the ffmpeg program's own HLS of the same source transcoded alike
// (deinterlaced, H.264, AAC), and nothing of a join. The sound lasts as long as the source's,
// within one AAC frame.
const AAC_FRAME_SECONDS = 1024 / 44100;

for (const fx of VIDEO_FIXTURES) {
  describe(`HLS clients on ${fx.label}`, { timeout: 2 * LIMIT_MS + 60000 }, () => {
    const source = path.join(MEDIA, fx.name);
    let server;
    let dir;
    let peer;
    let frames;
    let frameBytes;
    let sourceSeconds;

    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-clients-'));
      peer = path.join(dir, 'peer.m3u8');
      await run('ffmpeg', ['-nostdin', '-v', 'error', '-i', source, '-map', '0:v:0', '-map', '0:a:0',
        '-vf', 'yadif=mode=send_frame:parity=auto:deint=interlaced,format=yuv420p', '-c:v', 'libx264',
        '-preset', 'veryfast', '-force_key_frames', `expr:gte(t,n_forced*${fx.target / 1000})`, '-c:a', 'aac',
        '-b:a', '96k', '-f', 'hls', '-hls_time', String(fx.target / 1000), '-hls_playlist_type', 'vod',
        '-hls_segment_filename', path.join(dir, 'peer%d.ts'), peer]);
      const probe = JSON.parse((await run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_packets',
        '-show_entries', 'stream=width,height,nb_read_packets', '-of', 'json', source])).toString()).streams[0];
      frames = Number(probe.nb_read_packets);
      frameBytes = (probe.width * probe.height * 3) / 2;
      const pcm = await run('ffmpeg', ['-nostdin', '-v', 'error', '-i', source, '-map', '0:a:0',
        '-ac', '2', '-ar', '48000', '-f', 's16le', '-']);
      sourceSeconds = pcm.length / 4 / 48000;
      server = await startServer(source, fx.target, fx.serverArgs);
    });
    after(async () => {
      await server?.stop();
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    it('the ffmpeg program remuxes every picture of it', async () => {
      const out = path.join(dir, 'ffmpeg.ts');
      const remux = (input, file) => runBounded('ffmpeg', ['-nostdin', '-hide_banner', '-v', 'warning',
        '-i', input, '-map', '0', '-c', 'copy', '-f', 'mpegts', '-y', file]);
      const r = await remux(`${server.base}/index.m3u8`, out);
      assert.equal(r.status, 0, r.stderr);
      const baseline = await remux(peer, path.join(dir, 'baseline.ts'));
      assert.equal(baseline.status, 0, baseline.stderr);
      const got = await packets(out);
      console.log(`ffmpeg on ${fx.label}: ${got.video.length} video packets for the source's ${frames} frames ` +
        `(${got.streams.find((st) => st.codec_type === 'video').codec_name})`);
      assert.equal(got.video.length, frames, 'pictures');
      const warnings = ffmpegWarnings(r.stderr);
      judge('ffmpeg', fx.label, warnings, ffmpegWarnings(baseline.stderr));
      assert.deepEqual(joinFaults('ffmpeg', warnings), [], 'complaints about a join');
    });

    it('GStreamer plays every picture of it to the end', async () => {
      const r = await gstreamerPlay(`${server.base}/index.m3u8`);
      assert.equal(r.status, 0, `${r.stdout}\n${r.stderr.slice(-2000)}`);
      assert.match(r.stdout, /Got EOS from element "playbin0"/);
      const baseline = await gstreamerPlay(`file://${peer}`);
      assert.equal(baseline.status, 0, baseline.stdout);
      const seconds = r.fd4.length / 4 / 48000;
      console.log(`GStreamer on ${fx.label}: ${r.fd3.length / frameBytes} pictures of ${frames}; ` +
        `${seconds.toFixed(3)} s of sound for the source's ${sourceSeconds.toFixed(3)} s`);
      assert.equal(r.fd3.length % frameBytes, 0, `${r.fd3.length} bytes of pictures`);
      assert.equal(r.fd3.length / frameBytes, frames, 'pictures');
      assert.ok(Math.abs(seconds - sourceSeconds) <= AAC_FRAME_SECONDS + 0.001, `${seconds} s of sound for ${sourceSeconds} s`);
      const warnings = gstreamerWarnings(r.stderr, r.stdout);
      judge('gstreamer', fx.label, warnings, gstreamerWarnings(baseline.stderr, baseline.stdout));
      assert.deepEqual(joinFaults('gstreamer', warnings), [], 'complaints about a join');
    });
  });
}

// The film of several languages through master.m3u8. The ffmpeg program lists every rendition
// (its HLS demuxer reads WebVTT renditions only with -strict experimental, and warns of each
// otherwise) and remuxes the video with every audio rendition; GStreamer plays the master to the
// end. Neither may say more than they do for the source remuxed whole.
// Under playbin, GStreamer's HLS demuxer fetches every audio rendition and playbin links the chosen
// one only: each other one stops with not-linked, once (with one audio rendition there is none; the
// ffmpeg program's own HLS of two audio renditions does not even preroll).
const UNCHOSEN_RENDITION = 'an audio rendition that playbin did not choose stops: GStreamer fetches every rendition';
const RENDITIONS_KNOWN = [...KNOWN,
  ...[/^basesrc gst_base_src_loop: error: (Internal data stream error\.|streaming stopped, reason not-linked \(-1\))$/,
    /^queue gst_queue_handle_sink_event: error: (Internal data stream error\.|streaming stopped, reason not-linked \(-1\))$/,
    /^adaptivedemux gst_adaptive_demux_handle_message: Source posted error: \d+:1 Internal data stream error\. \(/,
    /^unparsed: streaming stopped, reason not-linked \(-1\)\)$/]
    .map((re) => ({ client: 'gstreamer', re, cause: UNCHOSEN_RENDITION }))];

// In either format: fMP4 renditions each have their init segment, WebVTT stays as it is.
for (const [format, args] of [['ts', []], ['fmp4', ['--format', 'fmp4']]]) {
  describe(`HLS clients on a film with three audio languages and text subtitles (master.m3u8, ${format})`,
    { timeout: 2 * LIMIT_MS + 60000 }, () => {
    const source = path.join(MEDIA, 'rend.mkv');
    let server;
    let dir;
    let remuxed;
    let want;

    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-clients-'));
      remuxed = path.join(dir, 'source.ts');
      // The video and the default audio: GStreamer cannot preroll the ffmpeg program's TS of all three.
      await run('ffmpeg', ['-nostdin', '-v', 'error', '-i', source, '-map', '0:v', '-map', '0:a:0', '-c', 'copy',
        '-f', 'mpegts', '-y', remuxed]);
      want = await frameHashes(source);
      server = await startServer(source, 4000, args);
    });
    after(async () => {
      await server?.stop();
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    it('the ffmpeg program lists every rendition and remuxes the video with each audio', async () => {
      const master = `${server.base}/master.m3u8`;
      const listed = await runBounded('ffprobe', ['-v', 'warning', '-strict', 'experimental', '-show_entries',
        'stream=codec_type,codec_name:stream_tags=language,comment', '-of', 'json', master]);
      assert.equal(listed.status, 0, listed.stderr);
      const streams = JSON.parse(listed.stdout).streams.map((st) => [st.codec_type, st.codec_name,
        st.tags?.language ?? null, st.tags?.comment ?? null]);
      console.log(`ffmpeg on master.m3u8 lists ${JSON.stringify(streams)}`);
      const sorted = (list) => [...list].sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b)));
      assert.deepEqual(sorted(streams), sorted([['video', 'h264', null, null],
        ['audio', 'aac', 'en', 'English'], ['audio', 'aac', 'es', 'Castellano'], ['audio', 'aac', 'fr', 'French'],
        ['subtitle', 'webvtt', 'en', 'English'], ['subtitle', 'webvtt', 'es', 'Spanish'],
        ['subtitle', 'webvtt', 'en', 'English (forced)']]));
      assert.equal(listed.stderr.trim(), '', 'ffprobe warnings');

      const out = path.join(dir, 'ffmpeg.ts');
      const remux = (input, file, extra = []) => runBounded('ffmpeg', ['-nostdin', '-hide_banner', '-v', 'warning',
        ...extra, '-i', input, '-map', '0:v', '-map', '0:a', '-c', 'copy', '-f', 'mpegts', '-y', file]);
      const r = await remux(master, out, ['-strict', 'experimental']);
      assert.equal(r.status, 0, r.stderr);
      const baseline = await remux(remuxed, path.join(dir, 'baseline.ts'));
      assert.equal(baseline.status, 0, baseline.stderr);
      const got = await frameHashes(out);
      assert.deepEqual(got, want, 'the pictures differ from the source\'s');
      const probe = JSON.parse((await run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'json',
        out])).toString());
      assert.equal(probe.streams.filter((st) => st.codec_type === 'audio').length, 3, 'audio streams remuxed');
      judge('ffmpeg', 'master.m3u8', ffmpegWarnings(r.stderr), ffmpegWarnings(baseline.stderr));
    });

    it('GStreamer plays master.m3u8 to the end with every picture', async () => {
      const r = await gstreamerPlay(`${server.base}/master.m3u8`);
      assert.equal(r.status, 0, `${r.stdout}\n${r.stderr.slice(-2000)}`);
      assert.match(r.stdout, /Got EOS from element "playbin0"/);
      const baseline = await gstreamerPlay(`file://${remuxed}`);
      assert.equal(baseline.status, 0, baseline.stdout);
      const frameBytes = (320 * 240 * 3) / 2;
      const got = [];
      for (let at = 0; at < r.fd3.length; at += frameBytes) got.push(md5(r.fd3.subarray(at, at + frameBytes)));
      assert.deepEqual(got, want, 'the pictures differ from the source\'s');
      const seconds = r.fd4.length / 4 / 48000;
      console.log(`GStreamer on master.m3u8: ${got.length} pictures of ${want.length}; ${seconds.toFixed(3)} s of sound`);
      assert.ok(Math.abs(seconds - 10) <= 0.1, `${seconds} s of sound`);
      const warnings = gstreamerWarnings(r.stderr, r.stdout);
      // Two renditions are not chosen: each stops once, on its source and its queue.
      const stops = warnings.filter((l) => /^basesrc gst_base_src_loop: error: streaming stopped, reason not-linked/.test(l));
      assert.ok(stops.length <= 2, `${stops.length} renditions stopped`);
      judge('gstreamer', 'master.m3u8', warnings, gstreamerWarnings(baseline.stderr, baseline.stdout), RENDITIONS_KNOWN);
    });
  });
}
