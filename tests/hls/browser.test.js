'use strict';
// Each fixture's stream played start to end by hls.js in headless Chromium, at a raised rate so
// that every segment boundary is crossed while playing.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { MEDIA, FIXTURES, AUDIO_FIXTURES, VIDEO_FIXTURES, FMP4_FIXTURES, OFFSET_MS, startServer, get, parsePlaylist, mapOf,
  packets, run } = require('./lib');

const RATE = 4;
const HEVC_CODEC = 'hvc1.1.6.L93.B0';

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      if (fs.existsSync(file)) return file;
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM to its path)');
}

// The page and hls.js, from this directory and its node_modules only.
function servePage() {
  const files = {
    '/index.html': [path.join(__dirname, 'page', 'index.html'), 'text/html'],
    '/player.js': [path.join(__dirname, 'page', 'player.js'), 'text/javascript'],
    '/tracks.html': [path.join(__dirname, 'page', 'tracks.html'), 'text/html'],
    '/tracks.js': [path.join(__dirname, 'page', 'tracks.js'), 'text/javascript'],
    '/hls.js': [require.resolve('hls.js/dist/hls.js'), 'text/javascript'],
  };
  const server = http.createServer((req, res) => {
    const file = files[new URL(req.url, 'http://x').pathname];
    if (!file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': file[1] });
    fs.createReadStream(file[0]).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The playlist and every segment of `base`, fetched once and served from memory: what the player
// then gets is what the server cut, however long the cuts took.
async function servePrecut(base, segs) {
  const files = new Map();
  files.set('/index.m3u8', (await get(`${base}/index.m3u8`)).body);
  for (const s of segs) {
    const res = await get(`${base}/${s.uri}`);
    assert.equal(res.status, 200, s.uri);
    files.set(`/${s.uri}`, res.body);
  }
  const server = http.createServer((req, res) => {
    const body = files.get(new URL(req.url, 'http://x').pathname);
    if (!body) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': req.url.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t',
      'Access-Control-Allow-Origin': '*' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Fetches `url` into a temporary file, after the init segment at `initUrl` where there is one
// (a fragmented MP4 segment reads only behind it), and returns its path.
async function fetchTo(url, initUrl = null) {
  const parts = [];
  for (const u of initUrl ? [initUrl, url] : [url]) {
    const res = await get(u);
    assert.equal(res.status, 200, u);
    parts.push(res.body);
  }
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'hls-browser-')), initUrl ? 'segment.mp4' : 'segment.ts');
  fs.writeFileSync(file, Buffer.concat(parts));
  return file;
}

// Lines with their numbers made alike, counted, each shown by its first example.
function tally(lines) {
  const kinds = new Map();
  for (const line of lines) {
    const key = line.replace(/-?\d+(\.\d+)?/g, 'N');
    if (!kinds.has(key)) kinds.set(key, [line, 0]);
    kinds.get(key)[1]++;
  }
  return [...kinds.values()];
}

async function frameCount(file) {
  const out = await run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_packets',
    '-show_entries', 'stream=nb_read_packets,r_frame_rate', '-of', 'json', file]);
  const s = JSON.parse(out.toString()).streams[0];
  const [num, den] = s.r_frame_rate.split('/').map(Number);
  return { frames: Number(s.nb_read_packets), frameSeconds: den / num };
}

describe('hls.js in Chromium', () => {
  let browser;
  let pageServer;
  before(async () => {
    pageServer = await servePage();
    const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];
    browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
  });
  after(async () => {
    await browser?.close();
    pageServer?.close();
  });

  // AAC 1.5 ms ahead of the picture, with the server's offset and with none (B-frames then give the
  // first segment a negative DTS, from which hls.js takes its time 0 differently).
  const extra = [
    { name: 'e2.mp4', target: 4000, label: 'H.264 + AAC starting 1.5 ms early' },
    { name: 'e2.mp4', target: 4000, offset: 0, label: 'H.264 + AAC starting 1.5 ms early, OFFSET 0' },
  ];
  for (const fx of [...FIXTURES, ...extra, ...VIDEO_FIXTURES, ...FMP4_FIXTURES]) {
    const transcoded = VIDEO_FIXTURES.includes(fx);
    it(`plays ${fx.label} to the end with every frame and no seam`, async (t) => {
      const source = path.join(MEDIA, fx.name);
      const server = await startServer(source, fx.target,
        [...(fx.offset === undefined ? [] : ['--offset', String(fx.offset)]), ...(fx.serverArgs || [])]);
      const rate = RATE;
      const tab = await browser.newPage();
      let precut = null;
      try {
        const list = (await get(`${server.base}/index.m3u8`)).body.toString();
        const segs = parsePlaylist(list);
        const init = mapOf(list);
        const total = segs.reduce((sum, s) => sum + s.duration, 0);
        const { frames, frameSeconds } = await frameCount(source);
        // With the offset no timestamp is negative, and hls.js takes its time 0 from the first
        // segment's first video DTS: the pictures start the B-frame delay later.
        const firstFile = await fetchTo(`${server.base}/${segs[0].uri}`, init && `${server.base}/${init}`);
        const first = await packets(firstFile, true);
        fs.rmSync(path.dirname(firstFile), { recursive: true, force: true });
        const delay = (Math.min(...first.video.map((p) => p.pts)) - Math.min(...first.video.map((p) => p.dts))) / 90000;
        // Transcoded segments are played as the server cut them, but from memory: how fast a
        // machine encodes is the benchmark's question (a CI machine of two cores is slower than
        // real time at 1080i), not this test's.
        if (transcoded) precut = await servePrecut(server.base, segs);
        const playlist = `${precut ? precut.base : server.base}/index.m3u8`;
        const query = new URLSearchParams({ src: playlist, rate: String(rate) });
        if (fx.hevc) query.set('codec', HEVC_CODEC);
        await tab.goto(`http://127.0.0.1:${pageServer.address().port}/index.html?${query}`);
        await tab.waitForFunction(() => window.report && window.report.done, null,
          { timeout: (total / rate) * 1000 + 30000, polling: 100 });
        const r = await tab.evaluate(() => window.report);
        if (r.unsupported) {
          console.log(`skipped ${fx.label}: ${r.unsupported}`);
          t.skip(r.unsupported);
          return;
        }
        console.log(`${fx.label}: ${r.frames} frames decoded (${r.dropped} dropped by the renderer) of ` +
          `${frames}; ended at ${r.currentTime.toFixed(3)} s of ${delay.toFixed(3)} + ${total.toFixed(3)} s; buffered ` +
          `${JSON.stringify(r.ranges.map((x) => x.map((v) => +v.toFixed(3))))}; codecs ${JSON.stringify(r.codecs)}`);
        console.log(`  hls.js: ${r.warnings.length} warnings; seeks ${JSON.stringify(r.seeks)}`);
        for (const [text, n] of tally(r.warnings)) console.log(`  ${String(n).padStart(4)} × ${text}`);

        // hls.js's time 0 is the first video DTS, the B-frame delay before the first picture; now
        // and then its gap controller starts by seeking over that hole (the ffmpeg program's own HLS
        // segments of the same source do the same, 2 runs in 6). Only that one is let pass.
        const startHole = (e) => !e.fatal && e.details === 'bufferSeekOverHole' && e.frag === segs[0].uri &&
          /from 0 to (\d+(\.\d+)?)$/.test(e.reason || '') && Number(/from 0 to (\d+(\.\d+)?)$/.exec(e.reason)[1]) <= delay + 0.2;
        for (const e of r.errors.filter(startHole)) console.log(`  start-up hole of the B-frame delay: ${e.reason}`);
        assert.deepEqual(r.errors.filter((e) => !startHole(e)), [], 'hls.js error events');
        // The video reached the browser as it is in the source, not transcoded.
        // (hls.js names the codecs of one fMP4 track of audio and video together, as "audiovideo").
        if (fx.videoCodec) {
          const named = Object.values(r.codecs || {}).join(',').split(',');
          assert.ok(named.some((c) => fx.videoCodec.test(c)), `codecs ${JSON.stringify(r.codecs)}`);
        }
        assert.equal(r.fragments.length, segs.length, 'every segment buffered');
        for (const f of r.fragments.slice(1)) {
          const held = r.ranges.some(([a, b]) => a < f.start - frameSeconds && b > f.start + frameSeconds);
          assert.ok(held, `buffered ${JSON.stringify(r.ranges)} has a gap at the boundary ${f.start} (${f.uri})`);
        }
        // Without the offset hls.js places time 0 by its own rule; the frames below still count.
        if (fx.offset === undefined) {
          assert.ok(Math.abs(r.ranges[0][0] - delay) <= frameSeconds, `the pictures start at ${r.ranges[0][0]} s`);
          assert.ok(Math.abs(r.currentTime - (delay + total)) <= frameSeconds,
            `playback ended at ${r.currentTime} s, the stream lasts ${total} s from ${delay} s`);
        }
        // Without a seek every frame is decoded once. The only seek let pass is the start-up one
        // inside the first GOP: the decoder starts again at the first keyframe, so the frames it had
        // decoded by then count twice, and those still in flight at the seek may count too (the
        // renderer holds at most 4). The segment and client checks count the frames exactly.
        assert.ok(r.seeks.length <= 1 && r.seeks.every((s) => s.to <= delay + 0.2), `seeks ${JSON.stringify(r.seeks)}`);
        // hls.js fills a hole in the sound with silence: at most once, where time 0 lies the
        // B-frame delay before the first picture, never at a join.
        const injected = r.warnings.filter((w) => /Injecting \d+ audio frames/.test(w));
        assert.ok(injected.length <= 1, `audio holes filled: ${JSON.stringify(injected)}`);
        // Transcoded video and audio, and fragmented MP4, join without a hole or an overlap for
        // hls.js to mend.
        if (transcoded || fx.fmp4) {
          const repaired = r.warnings.filter((w) => /mp4-remuxer/.test(w) && !injected.includes(w));
          assert.deepEqual(repaired, [], 'joins that hls.js repaired');
        }
        if (r.seeks.length === 0) {
          assert.equal(r.frames, frames, 'decoded frames');
        } else {
          // After the seek the decoder starts again at the first keyframe; the pictures shown
          // before the seek's target (inside the B-frame delay's hole) may be decoded uncounted.
          const after = r.frames - r.seeks[0].framesBefore;
          const beforeTarget = Math.ceil((r.seeks[0].to - delay) / frameSeconds - 1e-6);
          assert.ok(after >= frames - beforeTarget && after <= frames + 4,
            `${after} frames decoded after the start-up seek to ${r.seeks[0].to} s (${r.frames} in all) of ${frames}`);
        }
      } finally {
        await tab.close();
        precut?.close();
        await server.stop();
      }
    });
  }

  // Audio alone, transcoded: hls.js repairs a gap or an overlap between segments in its remuxer
  // and says so in a warning; there must be none, and the sound buffered in one piece.
  for (const fx of AUDIO_FIXTURES) {
    it(`plays ${fx.label} to the end with no join repaired`, async (t) => {
      const server = await startServer(path.join(MEDIA, fx.name), fx.target);
      const tab = await browser.newPage();
      try {
        const segs = parsePlaylist((await get(`${server.base}/index.m3u8`)).body.toString());
        const total = segs.reduce((sum, s) => sum + s.duration, 0);
        const frameSeconds = 1024 / fx.rate;
        const query = new URLSearchParams({ src: `${server.base}/index.m3u8`, rate: String(RATE) });
        await tab.goto(`http://127.0.0.1:${pageServer.address().port}/index.html?${query}`);
        await tab.waitForFunction(() => window.report && window.report.done, null,
          { timeout: (total / RATE) * 1000 + 30000, polling: 100 });
        const r = await tab.evaluate(() => window.report);
        if (r.unsupported) {
          t.skip(r.unsupported);
          return;
        }
        console.log(`${fx.label}: ended at ${r.currentTime.toFixed(3)} s of ${total.toFixed(3)} s; buffered ` +
          `${JSON.stringify(r.ranges.map((x) => x.map((v) => +v.toFixed(3))))}; codecs ${JSON.stringify(r.codecs)}`);
        console.log(`  hls.js: ${r.warnings.length} warnings`);
        for (const [text, n] of tally(r.warnings)) console.log(`  ${String(n).padStart(4)} × ${text}`);
        assert.deepEqual(r.errors, [], 'hls.js error events');
        assert.deepEqual(r.warnings.filter((w) => /mp4-remuxer/.test(w)), [], 'joins that hls.js repaired');
        assert.equal(r.fragments.length, segs.length, 'every segment buffered');
        assert.equal(r.ranges.length, 1, `buffered ${JSON.stringify(r.ranges)}`);
        assert.ok(Math.abs(r.currentTime - r.ranges[0][1]) <= frameSeconds, `playback ended at ${r.currentTime} s`);
        assert.ok(Math.abs(r.ranges[0][1] - r.ranges[0][0] - total) <= 2 * frameSeconds,
          `${r.ranges[0][1] - r.ranges[0][0]} s buffered for a playlist of ${total} s`);
      } finally {
        await tab.close();
        await server.stop();
      }
    });
  }

  // The film of several languages through master.m3u8: hls.js lists its audio and subtitle tracks,
  // switches audio while playing, and shows the English cues at the source's times.
  // In either format: fMP4 audio renditions each have their own init segment.
  for (const [format, args] of [['ts', []], ['fmp4', ['--format', 'fmp4']]]) {
    it(`offers each audio language and text subtitle of a film, switches audio in turn and shows the cues (${format})`, async (t) => {
      const source = path.join(MEDIA, 'rend.mkv');
      const server = await startServer(source, 4000, args);
      const tab = await browser.newPage();
      try {
        // Media time 0 is the first video DTS of the video variant's first segment.
        const videoList = (await get(`${server.base}/0.m3u8`)).body.toString();
        const videoSegs = parsePlaylist(videoList);
        const videoInit = mapOf(videoList);
        const firstFile = await fetchTo(`${server.base}/${videoSegs[0].uri}`, videoInit && `${server.base}/${videoInit}`);
        const first = await packets(firstFile, true);
        fs.rmSync(path.dirname(firstFile), { recursive: true, force: true });
        const zero = Math.min(...first.video.map((p) => p.dts)) / 90000;
        const query = new URLSearchParams({ src: `${server.base}/master.m3u8`, switchEvery: '2.5', subtitles: 'en' });
        await tab.goto(`http://127.0.0.1:${pageServer.address().port}/tracks.html?${query}`);
        await tab.waitForFunction(() => window.report && window.report.done, null, { timeout: 60000, polling: 100 });
        const r = await tab.evaluate(() => window.report);
        if (r.unsupported) {
          t.skip(r.unsupported);
          return;
        }
        console.log(`renditions: audio ${JSON.stringify(r.audioTracks.map((x) => [x.name, x.lang]))}; subtitles ` +
          `${JSON.stringify(r.subtitleTracks.map((x) => [x.name, x.lang, x.forced]))}; switches ${JSON.stringify(r.switches)}`);
        console.log(`  ${r.fragments.length} fragments buffered, ${r.cues.length} cues; hls.js: ${r.warnings.length} warnings`);
        for (const [text, n] of tally(r.warnings)) console.log(`  ${String(n).padStart(4)} × ${text}`);
        // As for the muxed stream: time 0 lies the B-frame delay before the first picture, which
        // hls.js may skip, and fill with silence before the first audio frame; never at a join.
        const delay = (Math.min(...first.video.map((p) => p.pts)) - Math.min(...first.video.map((p) => p.dts))) / 90000;
        const startHole = (e) => !e.fatal && e.details === 'bufferSeekOverHole' && e.frag === videoSegs[0].uri &&
          /from 0 to (\d+(\.\d+)?)$/.test(e.reason || '') && Number(/from 0 to (\d+(\.\d+)?)$/.exec(e.reason)[1]) <= delay + 0.2;
        // hls.js drops every audio frame when a track is set (`audioTrack`), and Chromium plays on some
        // 0.2 s from what it holds: where the new track's first segment comes later (its audio is
        // transcoded as it is asked for), the element waits, and hls.js reports that as a stall once
        // the audio is there. The ffmpeg program's own HLS of the film, its segments as slow, stalls
        // alike; only such a stall is let pass, between the switch and its completion.
        const atSwitch = (e) => {
          const m = !e.fatal && e.details === 'bufferStalledError' && /^Playback stalling at @(\d+(\.\d+)?) /.exec(e.reason || '');
          return Boolean(m) && r.switches.some((a) => a.event === 'asked' && a.at <= Number(m[1]) && r.switches.some((d) =>
            d.event === 'switched' && d.id === a.id && d.at >= a.at && Number(m[1]) <= d.at + 0.1));
        };
        for (const e of r.errors.filter(atSwitch)) console.log(`  stall at an audio switch: ${e.reason}`);
        assert.deepEqual(r.errors.filter((e) => !startHole(e) && !atSwitch(e)), [], 'hls.js error events');
        const injected = r.warnings.map((w) => /Injecting \d+ audio frames @ (-?[\d.]+)s/.exec(w)).filter(Boolean);
        assert.ok(injected.every((m) => Number(m[1]) <= delay + 0.2), `audio holes filled: ${JSON.stringify(injected)}`);
        assert.deepEqual(r.audioTracks.map((x) => [x.name, x.lang]), [['English', 'en'], ['Castellano', 'es'], ['French', 'fr']]);
        assert.deepEqual(r.subtitleTracks.map((x) => [x.name, x.lang, Boolean(x.forced)]),
          [['English', 'en', false], ['Spanish', 'es', false], ['English (forced)', 'en', true]]);

        // Each switch is carried out, and the audio buffered from then on comes from that track.
        const asked = r.switches.filter((x) => x.event === 'asked');
        assert.deepEqual(asked.map((x) => x.id), [1, 2, 0], 'switches asked for');
        for (const a of asked) {
          const done = r.switches.find((x) => x.event === 'switched' && x.id === a.id && x.at >= a.at);
          assert.ok(done, `switch to audio track ${a.id} at ${a.at} s`);
          const url = r.audioTracks[a.id].url;
          const held = r.fragments.some((f) => f.type === 'audio' && f.url.startsWith(url.replace(/\.m3u8$/, '/')) &&
            f.at >= a.at && f.start <= done.at + 0.1 && f.start + f.duration > done.at);
          assert.ok(held, `audio of track ${a.id} (${url}) buffered where the switch at ${done.at} s happened`);
        }

        // The English cues, each once, at the source's times (within one frame).
        const probe = JSON.parse((await run('ffprobe', ['-v', 'error', '-select_streams', 's:0', '-show_entries',
          'packet=pts_time,duration_time', '-of', 'json', source])).toString());
        const want = ['Hello world & friends', 'Across the join', 'a < b > c', 'Last line'];
        const plain = (text) => text.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
        const english = r.cues.filter((c) => c.language === 'en' && c.track === 'English');
        assert.deepEqual(english.map((c) => plain(c.text)), want, `cues ${JSON.stringify(english)}`);
        english.forEach((c, i) => {
          const start = Number(probe.packets[i].pts_time) + OFFSET_MS / 1000 - zero;
          const end = start + Number(probe.packets[i].duration_time);
          assert.ok(Math.abs(c.start - start) <= 0.04 && Math.abs(c.end - end) <= 0.04,
            `cue "${want[i]}" at ${c.start}-${c.end} s, the source's at ${start.toFixed(3)}-${end.toFixed(3)} s`);
        });
      } finally {
        await tab.close();
        await server.stop();
      }
    });
  }
});
