'use strict';
// The windows the server may cut: exactly those of the playlists that the tool prints. In
// index.m3u8 (`tscarve --playlist SOURCE TARGET`) each segment URI is DTS_DUR.ts and means
// `tscarve SOURCE DTS DUR`; in a rendition's N.m3u8 (`tscarve --playlist SOURCE TARGET N`) it is
// N/DTS_DUR.ts, or N/DTS_DUR.vtt for a subtitle stream, and means `tscarve SOURCE DTS DUR N`. With
// --format fmp4 the segments are DTS_DUR.m4s (N/DTS_DUR.m4s), and the playlist's #EXT-X-MAP names
// their init segment, init.mp4 (N/init.mp4): `tscarve --init SOURCE [N]`. The server keeps the
// numbers as the tool wrote them, so no request is ever read as a number.
const { execFile } = require('node:child_process');

const URI = /^(-?\d{1,18})_(\d{1,18})\.(ts|m4s)$/;
const RENDITION_URI = /^(\d{1,9})\/(-?\d{1,18})_(\d{1,18})\.(ts|vtt|m4s)$/;
const RENDITION_PLAYLIST = /^(\d{1,9})\.m3u8$/;
const MAP = /^#EXT-X-MAP:URI="([^"]*)"$/;

// Reads the tool's playlist text. Returns the URIs in order with their DTS and DUR strings, the
// stream (-1 for index.m3u8's), and their kind: 'ts', 'vtt', 'm4s', or 'init' for the init
// segment, which comes first. Throws on a line the server would not know how to serve.
// `stream`: the rendition's stream, as its playlist's name gives it.
function parsePlaylist(text, stream = null) {
  const lines = text.split('\n');
  if (lines[0] !== '#EXTM3U') throw new Error('the playlist does not start with #EXTM3U');
  if (!lines.includes('#EXT-X-ENDLIST')) throw new Error('the playlist has no #EXT-X-ENDLIST');
  const prefix = stream === null ? '' : `${stream}/`;
  const segments = [];
  let init = null;
  for (const line of lines) {
    const map = MAP.exec(line);
    if (map) {
      if (init || segments.length > 0 || map[1] !== `${prefix}init.mp4`) {
        throw new Error(`the playlist maps ${JSON.stringify(map[1])}, not one ${prefix}init.mp4 before its segments`);
      }
      init = { uri: map[1], dts: null, dur: null, stream: stream ?? '-1', kind: 'init' };
      segments.push(init);
      continue;
    }
    if (line === '' || line.startsWith('#')) continue;
    let seg;
    if (stream === null) {
      const m = URI.exec(line);
      if (!m) throw new Error(`the playlist lists ${JSON.stringify(line)}, not DTS_DUR.ts or .m4s`);
      seg = { uri: line, dts: m[1], dur: m[2], stream: '-1', kind: m[3] };
    } else {
      const m = RENDITION_URI.exec(line);
      if (!m || m[1] !== stream) throw new Error(`the playlist lists ${JSON.stringify(line)}, not ${stream}/DTS_DUR.ts, .vtt or .m4s`);
      seg = { uri: line, dts: m[2], dur: m[3], stream, kind: m[4] };
    }
    // Fragmented MP4 segments need their init segment, and it serves nothing else.
    if ((seg.kind === 'm4s') !== (init !== null)) {
      throw new Error(`the playlist lists ${JSON.stringify(line)} ${init ? 'after' : 'without'} an #EXT-X-MAP`);
    }
    segments.push(seg);
  }
  if (segments.length === (init ? 1 : 0)) throw new Error('the playlist lists no segment');
  return segments;
}

// The media playlists that a master playlist names (N.m3u8, in order), and those of them that
// hold audio alone: the audio renditions, and the variant of an audio-only source, which is one of
// them. Throws on any other URI.
function parseMaster(text) {
  const lines = text.split('\n');
  if (lines[0] !== '#EXTM3U') throw new Error('the master playlist does not start with #EXTM3U');
  const uris = [];
  const audio = new Set();
  for (const line of lines) {
    const found = line.startsWith('#') ? [...line.matchAll(/URI="([^"]*)"/g)].map((m) => m[1]) : [line];
    for (const uri of found) {
      if (uri === '') continue;
      if (!RENDITION_PLAYLIST.test(uri)) throw new Error(`the master playlist lists ${JSON.stringify(uri)}, not N.m3u8`);
      if (!uris.includes(uri)) uris.push(uri);
      if (line.startsWith('#EXT-X-MEDIA:') && line.includes('TYPE=AUDIO,')) audio.add(uri);
    }
  }
  if (uris.length === 0) throw new Error('the master playlist lists no playlist');
  return { uris, audio };
}

// Runs the tool with `args` (its options first) and resolves to what it printed; rejects with its
// status and its last lines when it fails.
function runTool(tscarve, args, what) {
  return new Promise((resolve, reject) => {
    execFile(tscarve, args, { maxBuffer: 1 << 28 }, (err, stdout, stderr) => {
      if (err) {
        const status = typeof err.code === 'number' ? `status ${err.code}` : err.message;
        const said = String(stderr).trim().split('\n').slice(-4).join(' | ');
        return reject(new Error(`${tscarve} ${what.replace(' on ', ' failed on ')} (${status})${said ? `: ${said}` : ''}`));
      }
      resolve(stdout);
    });
  });
}

// Runs `tscarve [TOOL_OPTIONS] --playlist SOURCE TARGET_MS [STREAM]` once. Resolves to
// { text, segments }.
async function buildPlaylist(tscarve, source, targetMs, stream = null, toolOptions = []) {
  const args = [...toolOptions, '--playlist', source, String(targetMs), ...(stream === null ? [] : [stream])];
  const what = `--playlist on ${source}${stream === null ? '' : ` for stream ${stream}`}`;
  const text = await runTool(tscarve, args, what);
  try {
    return { text, segments: parsePlaylist(text, stream) };
  } catch (parseErr) {
    throw new Error(`${tscarve} ${what}: ${parseErr.message}`);
  }
}

// Runs `tscarve [TOOL_OPTIONS] --master SOURCE TARGET_MS`, then the playlist of every rendition it
// names. Resolves to { text, playlists: Map of N.m3u8 -> { text, segments } , audio: Set of the
// N.m3u8 that hold audio alone, variant: the variant's N.m3u8 }.
async function buildMaster(tscarve, source, targetMs, toolOptions = []) {
  const what = `--master on ${source}`;
  const text = await runTool(tscarve, [...toolOptions, '--master', source, String(targetMs)], what);
  let uris;
  let audio;
  try {
    ({ uris, audio } = parseMaster(text));
  } catch (parseErr) {
    throw new Error(`${tscarve} ${what}: ${parseErr.message}`);
  }
  const playlists = new Map();
  for (const uri of uris) {
    const stream = RENDITION_PLAYLIST.exec(uri)[1];
    playlists.set(uri, await buildPlaylist(tscarve, source, targetMs, stream, toolOptions));
  }
  const variant = text.split('\n').filter((l) => l !== '' && !l.startsWith('#')).pop();
  return { text, playlists, audio, variant };
}

module.exports = { parsePlaylist, parseMaster, buildPlaylist, buildMaster };
