'use strict';
// The whole stream fetched from the server, segment by segment, against its source: every video
// frame once and in order, windows that match the playlist, and a report of the audio seams.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { MEDIA, FIXTURES, VIDEO_FIXTURES, FMP4_FIXTURES, OFFSET_MS, to90k, startServer, get, parsePlaylist, mapOf, packets,
  frameHashes } = require('./lib');

const end = (p) => p.pts + p.duration;
const span = (list) => ({ start: Math.min(...list.map((p) => p.pts)), end: Math.max(...list.map(end)) });

for (const fx of [...FIXTURES, ...VIDEO_FIXTURES, ...FMP4_FIXTURES]) {
  const transcoded = VIDEO_FIXTURES.includes(fx);
  describe(`segments of ${fx.label}`, () => {
    const source = path.join(MEDIA, fx.name);
    let server;
    let dir;
    let segs;
    let concat;
    let concatPackets;

    before(async () => {
      server = await startServer(source, fx.target, fx.serverArgs);
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-segs-'));
      const list = await get(`${server.base}/index.m3u8`);
      assert.equal(list.status, 200);
      segs = parsePlaylist(list.body.toString());
      // A fragmented MP4 segment is read behind its init segment; the segments after one init
      // segment make one fragmented MP4.
      const init = mapOf(list.body.toString());
      const head = init ? (await get(`${server.base}/${init}`)).body : Buffer.alloc(0);
      const parts = [head];
      for (const s of segs) {
        const res = await get(`${server.base}/${s.uri}`);
        assert.equal(res.status, 200, `${s.uri}: HTTP ${res.status}`);
        s.file = path.join(dir, `${s.uri}${init ? '.mp4' : ''}`);
        fs.writeFileSync(s.file, Buffer.concat([head, res.body]));
        s.packets = await packets(s.file, true);
        parts.push(res.body);
      }
      concat = path.join(dir, init ? 'all.mp4' : 'all.ts');
      fs.writeFileSync(concat, Buffer.concat(parts));
      concatPackets = await packets(concat, true);
    });
    after(async () => {
      await server?.stop();
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    it('gives each segment the duration its video really has, and the windows tile the video', () => {
      assert.ok(segs.length >= 4, `only ${segs.length} segments`);
      for (let i = 0; i < segs.length; i++) {
        const v = span(segs[i].packets.video);
        // EXTINF has millisecond precision. It counts from the keyframe: where an open GOP's
        // leading pictures are shown (transcoded), a segment starts that much earlier.
        assert.ok(Math.abs((v.end - v.start) / 90000 - segs[i].duration) <= 0.001 + (fx.leadingMs || 0) / 1000 + 1e-9,
          `${segs[i].uri}: video spans ${(v.end - v.start) / 90000} s, EXTINF says ${segs[i].duration}`);
        if (i > 0) {
          assert.equal(v.start, span(segs[i - 1].packets.video).end,
            `${segs[i].uri} does not start where ${segs[i - 1].uri} ends`);
        }
      }
    });

    it('holds every video frame of the source exactly once, in order, at the source\'s timestamps plus the offset', async () => {
      const want = await frameHashes(source);
      const got = await frameHashes(concat);
      assert.equal(got.length, want.length, 'decoded picture count');
      // Transcoded pictures are not the source's: the end-to-end tests measure how close they are.
      if (!transcoded) {
        for (let i = 0; i < want.length; i++) assert.equal(got[i], want[i], `picture ${i} differs`);
      }

      const src = await packets(source);
      const [num, den] = src.streams.find((s) => s.codec_type === 'video').time_base.split('/').map(Number);
      const wantPts = src.video.map((p) => Number(to90k(p.pts, num, den)) + OFFSET_MS * 90).sort((a, b) => a - b);
      const gotPts = concatPackets.video.map((p) => p.pts).sort((a, b) => a - b);
      assert.deepEqual(gotPts, wantPts, 'video timestamps');
    });

    it('writes the video with rising decode timestamps across every boundary, none negative', () => {
      const { video, audio } = concatPackets;
      for (let i = 1; i < video.length; i++) {
        assert.ok(video[i].dts > video[i - 1].dts, `dts ${video[i - 1].dts} then ${video[i].dts}`);
      }
      for (const p of [...video, ...audio]) assert.ok(p.dts >= 0 && p.pts >= 0, `pts ${p.pts} dts ${p.dts}`);
    });

    // A player takes its time 0 from the first segment; audio that starts after the first
    // picture moves that picture before 0 (hls.js), where it is dropped with its GOP.
    it('starts the first segment\'s audio with its first picture', { skip: fx.videoOnly && 'no sound' }, () => {
      const first = segs[0].packets;
      const late = `audio starts ${(span(first.audio).start - span(first.video).start) / 90} ms after the first picture`;
      // A source's audio that starts before its first picture (the transcoded fixtures': the ffmpeg
      // program's TS and WebM) gives an AAC frame that spans the first keyframe.
      if (transcoded || fx.transcodedAudio) assert.ok(span(first.audio).start <= span(first.video).start, late);
      else assert.equal(span(first.audio).start, span(first.video).start, late);
    });

    it('reports the audio seams, and opens none wider than the audio path explains', { skip: fx.videoOnly && 'no sound' }, () => {
      const rows = [];
      for (let i = 1; i < segs.length; i++) {
        const prev = span(segs[i - 1].packets.audio);
        const next = span(segs[i].packets.audio);
        const boundary = span(segs[i].packets.video).start;
        rows.push({ boundary: boundary / 90 - OFFSET_MS, seam: (next.start - prev.end) / 90,
          prevEnd: (prev.end - boundary) / 90, nextStart: (next.start - boundary) / 90 });
      }
      const fmt = (x) => x.toFixed(1).padStart(8);
      console.log(`audio seams of ${fx.label} (ms; seam < 0 is an overlap, > 0 a gap;` +
        ' boundary in source ms; prev end / next start relative to the boundary keyframe)');
      for (const r of rows) {
        console.log(`  at ${fmt(r.boundary)}: seam ${fmt(r.seam)}   prev end ${fmt(r.prevEnd)}` +
          `   next start ${fmt(r.nextStart)}`);
      }
      const allowed = fx.maxGapMs || 0;
      for (const r of rows) assert.ok(r.seam <= allowed, `audio gap of ${r.seam} ms at ${r.boundary} ms`);
    });
  });
}
