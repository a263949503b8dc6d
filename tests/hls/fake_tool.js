#!/usr/bin/env node
'use strict';
// Stands in for tscarve where the server's answer to each way a cut can end is checked: the real
// tool cannot be made to fail on demand. Its playlist names one window per ending; a cut writes
// TS packets (0x47 and padding), or with --format fmp4 boxes of 188 bytes, and exits as its DTS
// says. With --format fmp4 the playlist maps init.mp4, whose cut (--init) ends as the DTS
// FAKE_INIT_ENDING names (0 when not set). A source named `missing` fails to open.
const TS_PACKET = Buffer.alloc(188, 0xff);
TS_PACKET[0] = 0x47;
const BOX = Buffer.alloc(188, 0);
BOX.writeUInt32BE(188, 0);
BOX.write('free', 4);

const ENDINGS = {
  0: { packets: 40, status: 0 },     // whole
  1000: { packets: 0, status: 4 },   // empty window
  2000: { packets: 0, status: 5 },   // ended early before writing
  3000: { packets: 400, status: 5 }, // ended early after writing
  4000: { packets: 0, status: 3 },   // setup check
};

// The options come before SOURCE, as the server gives them.
let args = process.argv.slice(2);
const options = {};
while (['--format', '--video'].includes(args[0])) {
  options[args[0]] = args[1];
  args = args.slice(2);
}
const fmp4 = options['--format'] === 'fmp4';

function cut(ending, what) {
  process.stdout.write(Buffer.concat(Array(ending.packets).fill(fmp4 ? BOX : TS_PACKET)), () => {
    process.stderr.write(`fake cut of ${what} ends with status ${ending.status}\n`);
    process.exit(ending.status);
  });
}

if (args[0] === '--version') {
  process.stdout.write('fake tool 1\n');
} else if (args[0] === '--master') {
  // A tool from before master playlists: the server serves index.m3u8 alone.
  process.stderr.write('usage: tscarve MRI [DTS DUR STREAM OFFSET]\n');
  process.exit(254);
} else if (args[0] === '--playlist') {
  if (args[1].endsWith('missing')) {
    process.stderr.write('avformat_open_input failed\nNo such file or directory\n');
    process.exit(255);
  }
  const lines = ['#EXTM3U', `#EXT-X-VERSION:${fmp4 ? 7 : 3}`, '#EXT-X-TARGETDURATION:1', '#EXT-X-PLAYLIST-TYPE:VOD',
    '#EXT-X-MEDIA-SEQUENCE:0', ...(fmp4 ? ['#EXT-X-MAP:URI="init.mp4"'] : [])];
  for (const dts of Object.keys(ENDINGS)) lines.push('#EXTINF:1.000,', `${dts}_1000.${fmp4 ? 'm4s' : 'ts'}`);
  lines.push('#EXT-X-ENDLIST', '');
  process.stdout.write(lines.join('\n'));
} else if (args[0] === '--init') {
  cut(ENDINGS[process.env.FAKE_INIT_ENDING || '0'], 'the init segment');
} else {
  cut(ENDINGS[args[1]], args[1]);
}
