'use strict';
// Consecutive segments through mux.js, the transmuxer of the players before hls.js had its own:
// what ends each PID at counter 15 adds no frame and no byte to one, and moves none into the next
// segment's fragment; mux.js has nothing to warn about.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const muxjs = require('mux.js');
const { MEDIA, TSCARVE, FIXTURES, run } = require('./lib');

const WINDOW_MS = 4000;

// The frames that the ffprobe program reads from a segment: per PID, the size of each.
async function frames(file) {
  const out = await run('ffprobe', ['-v', 'error', '-show_entries', 'stream=index,id:packet=stream_index,size',
    '-of', 'json', file]);
  const doc = JSON.parse(out.toString());
  const byPid = {};
  for (const st of doc.streams) byPid[Number(st.id)] = [];
  for (const p of doc.packets) byPid[Number(doc.streams.find((st) => st.index === p.stream_index).id)].push(Number(p.size));
  return byPid;
}

// What one transmuxer makes of the segments, flushed after each as a player does: the samples of
// each fragment per track (the PID), and its warnings.
function transmux(segments) {
  const t = new muxjs.mp4.Transmuxer({ keepOriginalTimestamps: true });
  const fragments = [];
  const logs = [];
  t.on('data', (s) => {
    const samples = {};
    for (const traf of muxjs.mp4.tools.findBox(s.data, ['moof', 'traf'])) {
      const { trackId } = muxjs.mp4.tools.parseTfhd(muxjs.mp4.tools.findBox(traf, ['tfhd'])[0]);
      const trun = muxjs.mp4.tools.parseTrun(muxjs.mp4.tools.findBox(traf, ['trun'])[0]);
      samples[trackId] = trun.samples.map((x) => x.size);
    }
    fragments.push(samples);
  });
  t.on('log', (l) => { if (l.level !== 'debug') logs.push(`${l.level}: ${l.message}`); });
  for (const s of segments) {
    t.push(new Uint8Array(s));
    t.flush();
  }
  return { fragments, logs };
}

// mux.js reads H.264 only.
for (const fx of FIXTURES.filter((f) => !f.hevc)) {
  describe(`mux.js on consecutive segments of ${fx.label}`, () => {
    const source = path.join(MEDIA, fx.name);
    const segments = [];
    const read = [];
    let dir;

    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-muxjs-'));
      const probe = JSON.parse((await run('ffprobe', ['-v', 'error', '-show_format', '-of', 'json', source])).toString());
      const durationMs = Number(probe.format.duration) * 1000;
      for (let dts = 0; dts + WINDOW_MS <= durationMs; dts += WINDOW_MS) {
        const ts = await run(TSCARVE, [source, String(dts), String(WINDOW_MS), '-1', '10000']);
        const file = path.join(dir, `${dts}.ts`);
        fs.writeFileSync(file, ts);
        segments.push(ts);
        read.push(await frames(file));
      }
      assert.ok(segments.length >= 4);
    });

    after(() => fs.rmSync(dir, { recursive: true, force: true }));

    it('puts every frame of a segment in that segment\'s fragment, and warns of nothing', () => {
      const { fragments, logs } = transmux(segments);
      assert.deepEqual(logs, []);
      assert.equal(fragments.length, segments.length);
      fragments.forEach((samples, i) => {
        const [videoPid, audioPid] = Object.keys(read[i]).map(Number).sort((a, b) => a - b);
        assert.equal(samples[videoPid].length, read[i][videoPid].length, `pictures of segment ${i}`);
        // AAC frames without their 7-byte ADTS header: not one byte more or less.
        assert.deepEqual(samples[audioPid], read[i][audioPid].map((size) => size - 7), `audio of segment ${i}`);
      });
    });

    it('reads the joined segments as one stream', () => {
      const { fragments, logs } = transmux([Buffer.concat(segments)]);
      assert.deepEqual(logs, []);
      const [videoPid, audioPid] = Object.keys(read[0]).map(Number).sort((a, b) => a - b);
      const total = (pid) => read.reduce((n, r) => n + r[pid].length, 0);
      assert.equal(fragments[0][videoPid].length, total(videoPid));
      assert.equal(fragments[0][audioPid].length, total(audioPid));
    });
  });
}
