'use strict';
// Consecutive segments through mux.js, the transmuxer of the players before hls.js had its own:
// the packets that end each PID at counter 15 must change nothing it makes, and it has nothing
// to warn about.
const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const muxjs = require('mux.js');
const { MEDIA, TSCARVE, FIXTURES, run } = require('./lib');

const WINDOW_MS = 4000;

function pid(ts, at) { return ((ts[at + 1] & 0x1f) << 8) | ts[at + 2]; }

// The PMT PID of the PAT's first programme.
function pmtPid(ts) {
  const s = 5 + ts[4];
  const end = s + 3 + (((ts[s + 1] & 0x0f) << 8) | ts[s + 2]) - 4;
  for (let e = s + 8; e + 4 <= end; e += 4) {
    if (((ts[e] << 8) | ts[e + 1]) !== 0) return ((ts[e + 2] & 0x1f) << 8) | ts[e + 3];
  }
  return -1;
}

// The segment without its closing packets that carry no media: sections, and PES headers with
// nothing after them.
function withoutPadding(ts) {
  const pmt = pmtPid(ts);
  let end = ts.length;
  for (; end >= 188; end -= 188) {
    const at = end - 188;
    const p = pid(ts, at);
    if (p === 0 || p === pmt || p === 0x11) continue;
    const unitStart = (ts[at + 1] & 0x40) !== 0;
    const payload = at + ((ts[at + 3] & 0x20) ? 5 + ts[at + 4] : 4);
    const emptyPes = unitStart && payload + 9 <= end && ts[payload] === 0 && ts[payload + 1] === 0 &&
      ts[payload + 2] === 1 && payload + 9 + ts[payload + 8] === end;
    if (!emptyPes) break;
  }
  return ts.subarray(0, end);
}

// What one transmuxer makes of the segments, flushed after each as a player does; its warnings.
function transmux(segments) {
  const t = new muxjs.mp4.Transmuxer({ keepOriginalTimestamps: true });
  const out = [];
  const logs = [];
  t.on('data', (s) => out.push(Buffer.from(s.initSegment), Buffer.from(s.data)));
  t.on('log', (l) => { if (l.level !== 'debug') logs.push(`${l.level}: ${l.message}`); });
  for (const s of segments) {
    t.push(new Uint8Array(s));
    t.flush();
  }
  return { bytes: Buffer.concat(out), logs };
}

// mux.js reads H.264 only.
for (const fx of FIXTURES.filter((f) => !f.hevc)) {
  describe(`mux.js on consecutive segments of ${fx.label}`, () => {
    const source = path.join(MEDIA, fx.name);
    const segments = [];

    before(async () => {
      const probe = JSON.parse((await run('ffprobe', ['-v', 'error', '-show_format', '-of', 'json', source])).toString());
      const durationMs = Number(probe.format.duration) * 1000;
      for (let dts = 0; dts + WINDOW_MS <= durationMs; dts += WINDOW_MS) {
        segments.push(await run(TSCARVE, [source, String(dts), String(WINDOW_MS), '-1', '10000']));
      }
      assert.ok(segments.length >= 4);
    });

    it('makes the same fragments with and without the closing padding, and warns of nothing', () => {
      const padded = transmux(segments);
      const bare = transmux(segments.map(withoutPadding));
      assert.ok(segments.some((s) => withoutPadding(s).length < s.length), 'no segment was padded');
      assert.ok(padded.bytes.length > 0);
      assert.deepEqual(padded.logs, []);
      assert.ok(padded.bytes.equals(bare.bytes), 'the padding changed what mux.js made');
    });

    it('reads the joined segments as one stream like the segments one by one', () => {
      const joined = transmux([Buffer.concat(segments)]);
      const bare = transmux([Buffer.concat(segments.map(withoutPadding))]);
      assert.deepEqual(joined.logs, []);
      assert.ok(joined.bytes.equals(bare.bytes), 'the padding changed what mux.js made of the joined stream');
    });
  });
}
