'use strict';
// The server under a seeking player's load, and under a client that leaves mid-segment.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { MEDIA, startServer, get, parsePlaylist, tscarveChildren } = require('./lib');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until no tscarve child of `pid` is left, for at most `limitMs`; returns how many are left.
async function childrenLeft(pid, limitMs = 5000) {
  for (let waited = 0; ; waited += 50) {
    const n = tscarveChildren(pid);
    if (n === 0 || waited >= limitMs) return n;
    await sleep(50);
  }
}

describe('segment server', () => {
  const CAP = 3;
  let server;
  let segs;

  before(async () => {
    server = await startServer(path.join(MEDIA, 'h264_aac.mp4'), 4000, ['--max-children', String(CAP)]);
    segs = parsePlaylist((await get(`${server.base}/index.m3u8`)).body.toString());
  });
  after(async () => server?.stop());

  it(`completes 8 requests made at once, running at most ${CAP} cuts at a time`, async () => {
    const reference = {};
    for (const s of segs) reference[s.uri] = (await get(`${server.base}/${s.uri}`)).body;

    const uris = Array.from({ length: 8 }, (_, i) => segs[(i * 3) % segs.length].uri);
    let most = 0;
    let polling = true;
    const poll = (async () => {
      while (polling) {
        most = Math.max(most, tscarveChildren(server.pid));
        await sleep(5);
      }
    })();
    const results = await Promise.all(uris.map((u) => get(`${server.base}/${u}`)));
    polling = false;
    await poll;

    results.forEach((res, i) => {
      assert.equal(res.status, 200, `${uris[i]}: HTTP ${res.status}`);
      assert.equal(res.headers['content-type'], 'video/mp2t');
      assert.ok(res.body.equals(reference[uris[i]]), `${uris[i]} differs from the same segment fetched alone`);
    });
    assert.ok(most <= CAP, `${most} tscarve processes ran at once`);
    assert.equal(await childrenLeft(server.pid), 0, 'tscarve processes left after the requests');
  });

  it('answers 404 for what it does not serve and 405 for other methods', async () => {
    assert.equal((await get(`${server.base}/seg_x.ts`)).status, 404);
    assert.equal((await get(`${server.base}/../etc/passwd`)).status, 404);
    const status = await new Promise((resolve, reject) => {
      const s = net.connect(Number(new URL(server.base).port), '127.0.0.1', () =>
        s.write('POST /seg_0.ts HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'));
      let text = '';
      s.on('data', (d) => { text += d; });
      s.on('end', () => resolve(Number(text.split(' ')[1])));
      s.on('error', reject);
    });
    assert.equal(status, 405);
  });
});

describe('a client that leaves mid-segment', () => {
  let server;
  before(async () => { server = await startServer(path.join(MEDIA, 'noise.mp4'), 4000); });
  after(async () => server?.stop());

  it('ends the cut and leaves no tscarve process behind', async () => {
    const received = await new Promise((resolve, reject) => {
      const s = net.connect(Number(new URL(server.base).port), '127.0.0.1', () =>
        s.write('GET /seg_0.ts HTTP/1.1\r\nHost: x\r\n\r\n'));
      let n = 0;
      s.on('data', (d) => {
        n += d.length;
        if (n >= 10 * 1024) { s.destroy(); resolve(n); }
      });
      s.on('error', reject);
      s.on('end', () => reject(new Error(`the server ended the response after ${n} bytes`)));
    });
    assert.ok(received >= 10 * 1024);
    assert.equal(await childrenLeft(server.pid), 0, 'tscarve processes left after the client went');
    let ended;
    for (let waited = 0; !ended && waited < 5000; waited += 50) {
      ended = server.logs.find((l) => /^seg_0: child \d+ ended/.test(l));
      if (!ended) await sleep(50);
    }
    assert.match(ended || '', /ended by SIG\w+ after the client left/, `server said: ${server.logs.join(' | ')}`);
  });
});
