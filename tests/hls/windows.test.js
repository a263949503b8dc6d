'use strict';
// The playlist's model of the windows against the tool's own end report, for several targets on a
// source with uneven GOPs (one longer than most targets).
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { MEDIA, TSCARVE } = require('./lib');
const { listKeyframes, windowsFor, msOf } = require('../../examples/segment-server/windows');

const SOURCE = path.join(MEDIA, 'h264_aac.mp4');

// The tool's window for one cut: [opening keyframe ms, closing keyframe ms], or the opening
// keyframe alone when the source ended first (no end report then).
function toolWindow(startMs, durMs) {
  const r = spawnSync(TSCARVE, [SOURCE, String(startMs), String(durMs), '-1', '0'],
    { encoding: 'latin1', maxBuffer: 1 << 28 });
  assert.equal(r.status, 0, r.stderr.slice(-300));
  const done = /FINISHED RANGE: +(-?\d+) to +(-?\d+)/.exec(r.stderr);
  if (done) return [Number(done[1]), Number(done[2])];
  const starts = [...r.stderr.matchAll(/START FRAME: +(-?\d+)/g)].map((m) => Number(m[1]));
  return [starts.find((ms) => ms >= startMs && ms >= 0), null];
}

it('lists for every target exactly the windows the tool cuts, tiling the video', async () => {
  const keys = await listKeyframes(SOURCE);
  for (const target of [1000, 2500, 4000, 7000]) {
    const windows = windowsFor(keys, target);
    for (const [i, w] of windows.entries()) {
      const last = i === windows.length - 1;
      const want = [msOf(w.startTicks), last ? null : msOf(w.endTicks)];
      assert.deepEqual(toolWindow(w.k * target, target), want, `target ${target}, seg_${w.k}`);
      if (!last) assert.equal(windows[i + 1].startTicks, w.endTicks, `target ${target}: seg_${w.k} and the next`);
    }
    assert.equal(windows[0].startTicks, keys.keys[0], `target ${target}: the first window opens the video`);
  }
});
