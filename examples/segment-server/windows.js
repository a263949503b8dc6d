'use strict';
// The windows the server may cut: exactly those of the playlist that `tscarve --playlist` prints.
// Each segment URI is DTS_DUR.ts and means `tscarve SOURCE DTS DUR`; the server keeps the two
// numbers as the tool wrote them, so no request is ever read as a number.
const { execFile } = require('node:child_process');

const URI = /^(-?\d{1,18})_(\d{1,18})\.ts$/;

// Reads the tool's playlist text. Returns the URIs in order with their DTS and DUR strings; throws
// on a line the server would not know how to serve.
function parsePlaylist(text) {
  const lines = text.split('\n');
  if (lines[0] !== '#EXTM3U') throw new Error('the playlist does not start with #EXTM3U');
  if (!lines.includes('#EXT-X-ENDLIST')) throw new Error('the playlist has no #EXT-X-ENDLIST');
  const segments = [];
  for (const line of lines) {
    if (line === '' || line.startsWith('#')) continue;
    const m = URI.exec(line);
    if (!m) throw new Error(`the playlist lists ${JSON.stringify(line)}, not DTS_DUR.ts`);
    segments.push({ uri: line, dts: m[1], dur: m[2] });
  }
  if (segments.length === 0) throw new Error('the playlist lists no segment');
  return segments;
}

// Runs `tscarve [OPTIONS] --playlist SOURCE TARGET_MS` once. Resolves to { text, segments }; rejects
// with the tool's status and its last lines when it fails.
function buildPlaylist(tscarve, source, targetMs, options = []) {
  const args = [...options, '--playlist', source, String(targetMs)];
  return new Promise((resolve, reject) => {
    execFile(tscarve, args, { maxBuffer: 1 << 28 }, (err, stdout, stderr) => {
      if (err) {
        const status = typeof err.code === 'number' ? `status ${err.code}` : err.message;
        const said = String(stderr).trim().split('\n').slice(-4).join(' | ');
        return reject(new Error(`${tscarve} --playlist failed on ${source} (${status})${said ? `: ${said}` : ''}`));
      }
      try {
        resolve({ text: stdout, segments: parsePlaylist(stdout) });
      } catch (parseErr) {
        reject(new Error(`${tscarve} --playlist on ${source}: ${parseErr.message}`));
      }
    });
  });
}

module.exports = { parsePlaylist, buildPlaylist };
