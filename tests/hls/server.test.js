'use strict';
// The server's answers: what it tells caches, what it refuses, how each ending of a cut reaches the
// client, and its children under a seeking player's load and under a client that leaves.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { MEDIA, TSCARVE, run, startServer, countReaching, get, request, statusOverHttp10, parsePlaylist, mapOf, boxes,
  tscarveChildren } = require('./lib');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const FAKE_TOOL = path.join(__dirname, 'fake_tool.js');

// Polls until no tscarve child of `pid` is left, for at most `limitMs`; returns how many are left.
async function childrenLeft(pid, limitMs = 5000) {
  for (let waited = 0; ; waited += 50) {
    const n = tscarveChildren(pid);
    if (n === 0 || waited >= limitMs) return n;
    await sleep(50);
  }
}

// What a segment of each format must look like: TS packets, or an init segment (ftyp and moov,
// no samples) and media segments (styp, then moof and mdat).
const FORMATS = {
  ts: { args: [], type: 'video/mp2t', valid: (body) => body.length > 0 && body.length % 188 === 0 },
  fmp4: { args: ['--format', 'fmp4'], type: 'video/mp4', audioType: 'audio/mp4',
    valid: (body) => { const b = boxes(body); return b !== null && b[0] === 'styp' && b.includes('moof') && b.includes('mdat') && !b.includes('moov'); },
    validInit: (body) => { const b = boxes(body); return b !== null && b[0] === 'ftyp' && b.includes('moov') && !b.includes('moof'); } },
};

describe('segment server', { timeout: 120000 }, () => {
  const CAP = 3;
  const SOURCE = path.join(MEDIA, 'h264_aac.mp4');
  const servers = {};
  let server;
  let segs;

  before(async () => {
    servers.ts = await startServer(SOURCE, 4000, ['--max-children', String(CAP)]);
    servers.fmp4 = await startServer(SOURCE, 4000, FORMATS.fmp4.args);
    server = servers.ts;
    segs = parsePlaylist((await get(`${server.base}/index.m3u8`)).body.toString());
  });
  after(async () => Promise.all(Object.values(servers).map((s) => s.stop())));

  const tagsOf = {};
  for (const [format, form] of Object.entries(FORMATS)) {
    it(`serves the tool's ${format} playlist and labels it and each segment for caches`, async () => {
      const at = servers[format];
      const list = await get(`${at.base}/index.m3u8`);
      assert.equal(list.status, 200);
      assert.equal(list.headers['content-type'], 'application/vnd.apple.mpegurl');
      assert.equal(list.headers['cache-control'], 'public, max-age=10');
      assert.match(list.headers.etag, /^"[0-9a-f]{32}"$/);
      assert.equal(list.body.toString(), (await run(TSCARVE, [...form.args, '--playlist', SOURCE, '4000'])).toString());
      const own = parsePlaylist(list.body.toString());
      assert.deepEqual(own.map((s) => s.uri.replace(/\.m4s$/, '.ts')), segs.map((s) => s.uri), 'the windows of the TS playlist');
      assert.ok(own.length >= 4, `${own.length} segments`);
      const init = mapOf(list.body.toString());
      assert.equal(init, form.validInit ? 'init.mp4' : null);

      const tags = new Set();
      const inits = [];
      for (const uri of [...(init ? [init, init] : []), ...own.map((s) => s.uri)]) {
        const res = await request(at.base, 'GET', `/${uri}`);
        assert.equal(res.status, 200, uri);
        const valid = uri === init ? form.validInit : form.valid;
        assert.ok(res.complete && valid(res.body), `${uri}: ${res.body.length} bytes, boxes ${JSON.stringify(boxes(res.body))}`);
        assert.equal(res.headers['content-type'], form.type, uri);
        assert.equal(res.headers['cache-control'], 'public, max-age=31536000, immutable');
        assert.equal(res.headers['transfer-encoding'], 'chunked');
        assert.match(res.headers.etag, /^"[0-9a-f]{32}"$/);
        if (uri === init) inits.push(res);
        tags.add(res.headers.etag);
      }
      assert.equal(tags.size, own.length + (init ? 1 : 0), 'one ETag per window, and one for the init segment');
      // One init segment serves every window: the same bytes from every run.
      if (init) assert.ok(inits[0].body.equals(inits[1].body), 'two runs of the init segment differ');
      tagsOf[format] = tags;
      if (tagsOf.ts && tagsOf.fmp4) {
        assert.deepEqual([...tagsOf.ts].filter((t) => tagsOf.fmp4.has(t)), [], 'a TS and an fMP4 segment share an ETag');
      }

      // A cache that asks again gets 304 with the same labels, and nothing is cut for it.
      for (const uri of [own[0].uri, ...(init ? [init] : [])]) {
        const first = await request(at.base, 'GET', `/${uri}`);
        const again = await request(at.base, 'GET', `/${uri}`, { 'If-None-Match': first.headers.etag });
        assert.equal(again.status, 304);
        assert.equal(again.headers.etag, first.headers.etag);
        assert.equal(again.headers['cache-control'], first.headers['cache-control']);
        const said = () => at.logs.filter((l) => l === `${uri}: not modified`).length;
        assert.equal(await countReaching(said, 1), 1, at.logs.join(' | '));
      }
      const listAgain = await request(at.base, 'GET', '/index.m3u8', { 'If-None-Match': list.headers.etag });
      assert.equal(listAgain.status, 304);
    });
  }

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
      assert.ok(res.body.equals(reference[uris[i]]), `${uris[i]} differs from the same segment fetched alone`);
    });
    assert.ok(most > 1 && most <= CAP, `${most} tscarve processes ran at once`);
    assert.equal(await childrenLeft(server.pid), 0, 'tscarve processes left after the requests');
  });

  it('answers 404 for every name the playlist does not hold, 405 for methods but GET and HEAD', async () => {
    const { dts, dur } = /^(?<dts>-?\d+)_(?<dur>\d+)\.ts$/.exec(segs[1].uri).groups;
    const last = /^(-?\d+)_/.exec(segs[segs.length - 1].uri)[1];
    const notFound = [
      '/seg_99999999999999999999.ts', `/99999999999999999999_${dur}.ts`, `/${dts}_99999999999999999999.ts`,
      `/${Number(last) + 1000000}_${dur}.ts`, `/${dts}_${Number(dur) + 1}.ts`,
      `/${dts}.0_${dur}.ts`, `/0${dts}_${dur}.ts`, `/+${dts}_${dur}.ts`, `/${Number(dts) / 1000}e3_${dur}.ts`,
      `/0x${Number(dts).toString(16)}_${dur}.ts`, `/${dts}_${dur}`, `/${dts}_${dur}.ts/`, `//${dts}_${dur}.ts`,
      `/../${dts}_${dur}.ts`, `/./${dts}_${dur}.ts`, `/x/../${dts}_${dur}.ts`, '/../../etc/passwd',
      `/%2e%2e/${dts}_${dur}.ts`, `/%3${dts[0]}${dts.slice(1)}_${dur}.ts`,
      `/${dts}_${dur}.ts%00`, '/seg_1.ts', '/index.m3u8/..', '/', '/hls.min.js',
    ];
    for (const target of notFound) {
      const res = await request(server.base, 'GET', target);
      assert.equal(res.status, 404, `GET ${target}`);
    }
    // Each format's names are served by its own server only; the init segment by its exact name.
    const otherForm = {
      ts: ['/init.mp4', `/${dts}_${dur}.m4s`, '/0/init.mp4'],
      fmp4: [`/${dts}_${dur}.ts`, `/0/${dts}_${dur}.ts`, '/init.m4s', '/INIT.mp4', '/init.mp4/', '/./init.mp4', '/9/init.mp4',
        '/init.mp4%00', `/${dts}_${dur}.mp4`, '/-1/init.mp4'],
    };
    for (const [format, targets] of Object.entries(otherForm)) {
      for (const target of [...targets, ...notFound.map((t) => t.replace(/\.ts$/, '.m4s'))]) {
        for (const method of ['GET', 'HEAD']) {
          assert.equal((await request(servers[format].base, method, target)).status, 404, `${format}: ${method} ${target}`);
        }
      }
    }
    assert.equal(await statusOverHttp10(servers.fmp4.base, '/init.mp4'), 505);
    for (const method of ['POST', 'PUT', 'DELETE', 'OPTIONS', 'PATCH']) {
      for (const target of [`/${segs[1].uri}`, '/index.m3u8', '/master.m3u8']) {
        const res = await request(server.base, method, target);
        assert.equal(res.status, 405, `${method} ${target}`);
        assert.equal(res.headers.allow, 'GET, HEAD');
      }
    }
    for (const target of notFound) assert.equal((await request(server.base, 'HEAD', target)).status, 404, `HEAD ${target}`);
    // Over HTTP/1.0 a body ends with the connection, so a cut that failed halfway would look whole.
    assert.equal(await statusOverHttp10(server.base, `/${segs[1].uri}`), 505);
    assert.equal(await statusOverHttp10(server.base, '/index.m3u8'), 200);
    assert.equal(await childrenLeft(server.pid), 0);
  });
});

// A film with several audio languages and text subtitles: the master playlist, each rendition's
// playlist and segments, and HEAD answered as GET without a body and without a cut.
describe('segment server with renditions', { timeout: 120000 }, () => {
  const SOURCE = path.join(MEDIA, 'rend.mkv');
  const servers = {};
  let server;
  before(async () => {
    servers.ts = await startServer(SOURCE, 4000);
    servers.fmp4 = await startServer(SOURCE, 4000, FORMATS.fmp4.args);
    server = servers.ts;
  });
  after(async () => Promise.all(Object.values(servers).map((s) => s.stop())));

  for (const [format, form] of Object.entries(FORMATS)) {
    it(`serves the master playlist, every media playlist and every segment of each (${format})`, async () => {
      const at = servers[format];
      assert.ok(at.logs.some((l) => l.includes(`${at.base}/index.m3u8 and ${at.base}/master.m3u8`)),
        at.logs.join('\n'));
      const master = await get(`${at.base}/master.m3u8`);
      assert.equal(master.status, 200);
      assert.equal(master.headers['content-type'], 'application/vnd.apple.mpegurl');
      assert.equal(master.headers['cache-control'], 'public, max-age=10');
      assert.equal(master.body.toString(), (await run(TSCARVE, [...form.args, '--master', SOURCE, '4000'])).toString());
      const uris = [...master.body.toString().matchAll(/URI="([^"]+)"|^(\d+\.m3u8)$/gm)].map((m) => m[1] || m[2]);
      assert.deepEqual(uris, ['1.m3u8', '2.m3u8', '3.m3u8', '4.m3u8', '5.m3u8', '6.m3u8', '0.m3u8']);
      const tags = new Set();
      for (const uri of uris) {
        const stream = uri.replace('.m3u8', '');
        const list = await get(`${at.base}/${uri}`);
        assert.equal(list.status, 200, uri);
        assert.equal(list.body.toString(), (await run(TSCARVE, [...form.args, '--playlist', SOURCE, '4000', stream])).toString());
        const vtt = Number(stream) >= 4;
        const audio = stream !== '0' && !vtt;
        const ext = vtt ? 'vtt' : format === 'ts' ? 'ts' : 'm4s';
        const init = mapOf(list.body.toString());
        assert.equal(init, form.validInit && !vtt ? `${stream}/init.mp4` : null, uri);
        for (const s of [...(init ? [{ uri: init }] : []), ...parsePlaylist(list.body.toString())]) {
          if (s.uri !== init) assert.match(s.uri, new RegExp(`^${stream}/-?\\d+_\\d+\\.${ext}$`));
          const res = await request(at.base, 'GET', `/${s.uri}`);
          assert.equal(res.status, 200, s.uri);
          const type = vtt ? 'text/vtt; charset=utf-8' : audio && form.audioType ? form.audioType : form.type;
          assert.equal(res.headers['content-type'], type, s.uri);
          assert.equal(res.headers['cache-control'], 'public, max-age=31536000, immutable');
          if (vtt) assert.match(res.body.toString(), /^WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00\.000\n/);
          else assert.ok((s.uri === init ? form.validInit : form.valid)(res.body), `${s.uri}: ${res.body.length} bytes`);
          tags.add(res.headers.etag);
        }
      }
      assert.equal(tags.size, 7 * 3 + (form.validInit ? 4 : 0), 'one ETag per segment of each rendition and per init segment');
    });
  }

  it('answers HEAD as GET, without the body and without cutting', async () => {
    const audio = parsePlaylist((await get(`${server.base}/2.m3u8`)).body.toString());
    const subtitles = parsePlaylist((await get(`${server.base}/4.m3u8`)).body.toString());
    const fmp4Audio = parsePlaylist((await get(`${servers.fmp4.base}/2.m3u8`)).body.toString());
    const asked = [...['/index.m3u8', '/master.m3u8', '/4.m3u8', `/${audio[1].uri}`, `/${subtitles[0].uri}`].map((t) => [server, t]),
      ...['/2.m3u8', '/2/init.mp4', '/init.mp4', `/${fmp4Audio[1].uri}`].map((t) => [servers.fmp4, t])];
    for (const [at, target] of asked) {
      const lines = (end) => () => at.logs.filter((l) => l.startsWith(`${target.slice(1)}: child `) && l.includes(end)).length;
      const cutsBefore = lines(' started')();
      const endedBefore = lines(' ended ')();
      const head = await request(at.base, 'HEAD', target);
      const got = await request(at.base, 'GET', target);
      assert.equal(head.status, 200, target);
      assert.equal(head.body.length, 0, target);
      for (const name of ['content-type', 'cache-control', 'etag', 'access-control-allow-origin']) {
        assert.equal(head.headers[name], got.headers[name], `${target}: ${name}`);
      }
      // A playlist's length is known beforehand; a segment's only once it is cut.
      if (target.endsWith('.m3u8')) assert.equal(head.headers['content-length'], String(got.body.length));
      // The GET's cut has ended, so a cut started for the HEAD before it would show by now.
      const cut = target.endsWith('.m3u8') ? 0 : 1;
      assert.equal(await countReaching(lines(' ended '), endedBefore + cut), endedBefore + cut, target);
      assert.equal(lines(' started')(), cutsBefore + cut, `${target}: cuts run for HEAD and GET`);
      const again = await request(at.base, 'HEAD', target, { 'If-None-Match': got.headers.etag });
      assert.equal(again.status, 304, target);
    }
    assert.equal(await statusOverHttp10(server.base, `/${subtitles[0].uri}`), 505);
  });
});

describe('instances of one source', { timeout: 60000 }, () => {
  let dir;
  before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-instances-')); });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('answer alike, and a changed file gets new ETags', async () => {
    const source = path.join(dir, 'movie.mp4');
    fs.copyFileSync(path.join(MEDIA, 'h264_aac.mp4'), source);
    fs.utimesSync(source, new Date('2026-01-01T00:00:00Z'), new Date('2026-01-01T00:00:00Z'));
    const answers = async () => {
      const server = await startServer(source, 4000);
      try {
        const list = await get(`${server.base}/index.m3u8`);
        const uri = parsePlaylist(list.body.toString())[2].uri;
        const seg = await get(`${server.base}/${uri}`);
        return { list: list.body.toString(), listTag: list.headers.etag, tag: seg.headers.etag, body: seg.body };
      } finally {
        await server.stop();
      }
    };
    const [a, b] = await Promise.all([answers(), answers()]);
    assert.equal(a.list, b.list);
    assert.equal(a.listTag, b.listTag);
    assert.equal(a.tag, b.tag);
    assert.ok(a.body.equals(b.body), 'the same segment from two instances differs');

    fs.utimesSync(source, new Date('2026-01-02T00:00:00Z'), new Date('2026-01-02T00:00:00Z'));
    const touched = await answers();
    assert.notEqual(touched.tag, a.tag, 'a new modification time keeps the segment\'s ETag');
    assert.notEqual(touched.listTag, a.listTag, 'a new modification time keeps the playlist\'s ETag');
  });
});

describe('how a cut ends reaches the client', { timeout: 60000 }, () => {
  const servers = {};
  before(async () => {
    servers.ts = await startServer(path.join(MEDIA, 'h264_aac.mp4'), 1000, [], FAKE_TOOL);
    servers.fmp4 = await startServer(path.join(MEDIA, 'h264_aac.mp4'), 1000, FORMATS.fmp4.args, FAKE_TOOL);
    // The fake tool's init segment fails before writing, as FAKE_INIT_ENDING tells each run of this one.
    process.env.FAKE_INIT_ENDING = '2000';
    try {
      servers.badInit = await startServer(path.join(MEDIA, 'h264_aac.mp4'), 1000, FORMATS.fmp4.args, FAKE_TOOL);
    } finally {
      delete process.env.FAKE_INIT_ENDING;
    }
  });
  after(async () => Promise.all(Object.values(servers).map((s) => s.stop())));

  // The fake tool's window per ending: see fake_tool.js.
  const cases = [
    { uri: '0_1000.ts', ending: 'whole', status: 200, complete: true, bytes: 40 * 188 },
    { uri: '1000_1000.ts', ending: 'empty window (4)', status: 404, complete: true },
    { uri: '2000_1000.ts', ending: 'ended early before writing (5)', status: 502, complete: true },
    { uri: '3000_1000.ts', ending: 'ended early after writing (5)', status: 200, complete: false },
    { uri: '4000_1000.ts', ending: 'setup check (3)', status: 502, complete: true },
  ];
  const all = [
    ...cases.map((c) => ({ ...c, format: 'ts' })),
    ...cases.map((c) => ({ ...c, format: 'fmp4', uri: c.uri.replace(/\.ts$/, '.m4s') })),
    { uri: 'init.mp4', ending: 'init segment whole', status: 200, complete: true, bytes: 40 * 188, format: 'fmp4' },
    { uri: 'init.mp4', ending: 'init segment ended early before writing (5)', status: 502, complete: true, format: 'badInit' },
  ];
  for (const c of all) {
    it(`${c.format}: ${c.ending}: ${c.status}${c.complete ? '' : ', then the connection aborts'}`, async () => {
      const res = await request(servers[c.format].base, 'GET', `/${c.uri}`);
      assert.equal(res.status, c.status);
      assert.equal(res.complete, c.complete, 'the body ended cleanly');
      if (c.bytes !== undefined) assert.equal(res.body.length, c.bytes);
      if (c.status === 200) assert.equal(res.headers['content-type'], c.format === 'ts' ? 'video/mp2t' : 'video/mp4');
      if (c.status !== 200) {
        assert.equal(res.headers['cache-control'], undefined, 'an error says it may be cached');
        assert.equal(res.headers.etag, undefined);
      }
    });
  }

  it('does not start when the tool cannot open the source, and says why', async () => {
    const fake = startServer('missing', 1000, [], FAKE_TOOL);
    await assert.rejects(fake, /server exited with 1: .*--playlist failed on \S*missing \(status 255\): avformat_open_input failed \| No such file or directory/);
    const real = startServer(path.join(MEDIA, 'no-such-file.mp4'), 1000);
    await assert.rejects(real, /--playlist failed on \S*no-such-file.mp4 \(status 255\): avformat_open_input failed/);
  });
});

describe('a client that leaves mid-segment', { timeout: 60000 }, () => {
  let server;
  let uri;
  before(async () => {
    server = await startServer(path.join(MEDIA, 'noise.mp4'), 4000);
    uri = parsePlaylist((await get(`${server.base}/index.m3u8`)).body.toString())[0].uri;
  });
  after(async () => server?.stop());

  it('ends the cut and leaves no tscarve process behind', async () => {
    const received = await new Promise((resolve, reject) => {
      const s = require('node:net').connect(Number(new URL(server.base).port), '127.0.0.1', () =>
        s.write(`GET /${uri} HTTP/1.1\r\nHost: x\r\n\r\n`));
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
    const isEnd = (l) => l.startsWith(`${uri}: child `) && l.includes(' ended ');
    await countReaching(() => server.logs.filter(isEnd).length, 1);
    assert.match(server.logs.find(isEnd) || '', /ended by SIG\w+ after the client left/, `server said: ${server.logs.join(' | ')}`);
  });
});
