'use strict';
// Which stretch of the source each seg_k.ts holds, worked out from the video keyframes alone, so
// that the playlist can give every segment its real duration before anything is cut.
const { execFile } = require('node:child_process');

const TICKS = 90000n;

// A timestamp in the source's time base, brought to the 90 kHz output clock the way the cutter
// rescales it (nearest tick, halves away from zero).
function to90k(pts, tbNum, tbDen) {
  const num = BigInt(pts) * TICKS * BigInt(tbNum);
  const den = BigInt(tbDen);
  const mag = ((num < 0n ? -num : num) * 2n + den) / (2n * den);
  return num < 0n ? -mag : mag;
}

// The cutter's millisecond value: 90 kHz ticks / 90, truncated toward zero.
const msOf = (ticks) => Number(ticks / 90n);

// Reads the first video stream's packets once. Returns its keyframes (90 kHz ticks, read order)
// and the end of its last frame in ticks.
function listKeyframes(source, ffprobe = 'ffprobe') {
  const args = ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=time_base:packet=pts,duration,flags', '-of', 'json', source];
  return new Promise((resolve, reject) => {
    execFile(ffprobe, args, { maxBuffer: 1 << 30 }, (err, stdout) => {
      if (err) return reject(new Error(`ffprobe failed on ${source}: ${err.message}`));
      const doc = JSON.parse(stdout);
      if (!doc.streams || doc.streams.length === 0) return reject(new Error(`${source}: no video stream`));
      const [tbNum, tbDen] = doc.streams[0].time_base.split('/').map(Number);
      const keys = [];
      let end = null;
      for (const p of doc.packets || []) {
        if (p.pts === undefined) continue;
        const pts = to90k(p.pts, tbNum, tbDen);
        const stop = to90k(BigInt(p.pts) + BigInt(p.duration || 0), tbNum, tbDen);
        if (end === null || stop > end) end = stop;
        // Only a packet flagged key and nothing else opens or closes a window.
        if (/^K_*$/.test(p.flags)) keys.push(pts);
      }
      if (keys.length === 0) return reject(new Error(`${source}: no video keyframe`));
      resolve({ keys, end });
    });
  });
}

// The windows for DTS = k*targetMs, DUR = targetMs. A window opens on the first keyframe whose ms
// is >= DTS and >= 0 and closes before the first later keyframe whose ms differs from the opening
// one and is >= DTS + DUR; the last one runs to the end of the video. When a GOP is longer than the
// target, consecutive k open on the same keyframe and the earlier window is a prefix of the later
// one: only the last k of such a run is listed, which keeps the list tiling the video.
function windowsFor({ keys, end }, targetMs) {
  const ms = keys.map(msOf);
  const openingFor = (fromMs) => ms.findIndex((m) => m >= fromMs && m >= 0);
  const out = [];
  for (let k = 0; ; k++) {
    const open = openingFor(k * targetMs);
    if (open < 0) break;
    const limit = (k + 1) * targetMs;
    let close = -1;
    for (let i = open + 1; i < ms.length; i++) {
      if (ms[i] !== ms[open] && ms[i] >= limit) { close = i; break; }
    }
    if (openingFor(limit) === open) continue;
    const startTicks = keys[open];
    const endTicks = close < 0 ? end : keys[close];
    out.push({ k, startTicks, endTicks, seconds: Number(endTicks - startTicks) / 90000 });
    if (close < 0) break;
  }
  return out;
}

function playlist(windows) {
  const longest = Math.max(...windows.map((w) => w.seconds));
  const lines = ['#EXTM3U', '#EXT-X-VERSION:3', `#EXT-X-TARGETDURATION:${Math.ceil(longest)}`,
    '#EXT-X-MEDIA-SEQUENCE:0', '#EXT-X-PLAYLIST-TYPE:VOD', '#EXT-X-INDEPENDENT-SEGMENTS'];
  for (const w of windows) lines.push(`#EXTINF:${w.seconds.toFixed(6)},`, `seg_${w.k}.ts`);
  lines.push('#EXT-X-ENDLIST', '');
  return lines.join('\n');
}

module.exports = { to90k, msOf, listKeyframes, windowsFor, playlist };
