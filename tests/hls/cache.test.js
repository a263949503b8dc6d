'use strict';
// Two instances of the server behind nginx's proxy cache, configured as the server's README says:
// every segment is cut once whichever instance gets it, and a cut that fails halfway is never kept.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { MEDIA, startServer, countReaching, get, request, parsePlaylist, mapOf } = require('./lib');

const FAKE_TOOL = path.join(__dirname, 'fake_tool.js');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function findNginx() {
  for (const dir of [...(process.env.PATH || '').split(path.delimiter), '/usr/sbin']) {
    const file = path.join(dir, 'nginx');
    if (fs.existsSync(file)) return file;
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The README's cache configuration, with every path inside `dir` and one process in the foreground.
function nginxConfig(dir, port, origins) {
  return `daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
events { worker_connections 64; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  proxy_cache_path ${dir}/cache keys_zone=hls:10m max_size=1g inactive=7d;
  upstream segment_servers {
${origins.map((o) => `    server 127.0.0.1:${new URL(o).port};`).join('\n')}
  }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://segment_servers;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache hls;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 60s;
      add_header X-Cache-Status $upstream_cache_status always;
    }
  }
}
`;
}

// Starts nginx in front of `origins`; resolves once it accepts connections.
async function startNginx(binary, origins) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hls-nginx-'));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConfig(dir, port, origins));
  const child = spawn(binary, ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  child.stderr.on('data', (d) => { said += d; });
  const stop = () => new Promise((done) => {
    const finish = () => { fs.rmSync(dir, { recursive: true, force: true }); done(); };
    if (child.exitCode !== null || child.signalCode !== null) return finish();
    child.once('exit', finish);
    child.kill('SIGTERM');
  });
  for (let waited = 0; ; waited += 50) {
    if (child.exitCode !== null) {
      const log = fs.existsSync(path.join(dir, 'error.log')) ? fs.readFileSync(path.join(dir, 'error.log'), 'utf8') : '';
      await stop();
      throw new Error(`nginx exited with ${child.exitCode}: ${said}${log}`);
    }
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) break;
    if (waited > 10000) { await stop(); throw new Error('nginx did not listen within 10 s'); }
    await sleep(50);
  }
  return { base: `http://127.0.0.1:${port}`, dir, stop };
}

// How many cuts of `uri` the servers started, once `want` of them have said so (or 3 s passed).
async function cutsOf(servers, uri, want) {
  const count = () => servers.reduce((n, s) =>
    n + s.logs.filter((l) => l.startsWith(`${uri}: child `) && l.endsWith(' started')).length, 0);
  const counted = await countReaching(count, want);
  // Whatever was still on its way.
  await new Promise((r) => setTimeout(r, 50));
  return Math.max(counted, count());
}

const nginx = findNginx();

// Either format: an init segment is cached as its segments are.
for (const [format, args] of [['ts', []], ['fmp4', ['--format', 'fmp4']]]) {
  describe(`nginx's proxy cache in front of two instances (${format})`,
    { timeout: 120000, skip: !nginx && 'no nginx (Debian: nginx-light)' }, () => {
    let servers = [];
    let cache;

    before(async () => {
      const source = path.join(MEDIA, 'h264_aac.mp4');
      servers = await Promise.all([startServer(source, 4000, args), startServer(source, 4000, args)]);
      cache = await startNginx(nginx, servers.map((s) => s.base));
    });
    after(async () => {
      await cache?.stop();
      await Promise.all(servers.map((s) => s.stop()));
    });

    it('cuts each segment once: the second request of each is a HIT', async () => {
      const first = await get(`${cache.base}/index.m3u8`);
      assert.equal(first.status, 200);
      assert.equal(first.headers['x-cache-status'], 'MISS');
      assert.equal((await get(`${cache.base}/index.m3u8`)).headers['x-cache-status'], 'HIT');
      const init = mapOf(first.body.toString());
      const segs = [...(init ? [{ uri: init }] : []), ...parsePlaylist(first.body.toString())];
      assert.equal(Boolean(init), format === 'fmp4');

      for (const s of segs) {
        const miss = await get(`${cache.base}/${s.uri}`);
        assert.equal(miss.status, 200, s.uri);
        assert.equal(miss.headers['x-cache-status'], 'MISS', s.uri);
        const hit = await get(`${cache.base}/${s.uri}`);
        assert.equal(hit.status, 200, s.uri);
        assert.equal(hit.headers['x-cache-status'], 'HIT', s.uri);
        assert.equal(hit.headers.etag, miss.headers.etag, s.uri);
        assert.ok(hit.body.equals(miss.body), `${s.uri}: the cached copy differs`);
        const direct = await get(`${servers[0].base}/${s.uri}`);
        assert.ok(direct.body.equals(miss.body), `${s.uri}: the proxied copy differs from the server's`);
        // Two through the cache, one asked directly.
        assert.equal(await cutsOf(servers, s.uri, 2), 2, `${s.uri}: ${servers.map((x) => x.logs.join(' | ')).join(' || ')}`);
      }
      // Round robin gave both instances a share of the misses.
      for (const s of servers) assert.ok(s.logs.some((l) => l.endsWith(' started')), 'an instance cut nothing');
    });
  });
}

describe('nginx\'s proxy cache and a cut that fails halfway', { timeout: 60000, skip: !nginx && 'no nginx (Debian: nginx-light)' }, () => {
  let server;
  let cache;
  before(async () => {
    server = await startServer(path.join(MEDIA, 'h264_aac.mp4'), 1000, [], FAKE_TOOL);
    cache = await startNginx(nginx, [server.base]);
  });
  after(async () => {
    await cache?.stop();
    await server?.stop();
  });

  it('passes the broken connection on and keeps nothing', async () => {
    for (let i = 0; i < 2; i++) {
      const res = await request(cache.base, 'GET', '/3000_1000.ts');
      assert.equal(res.status, 200);
      assert.equal(res.headers['x-cache-status'], 'MISS', `request ${i + 1}`);
      assert.equal(res.complete, false, `request ${i + 1} ended cleanly`);
    }
    assert.equal(await cutsOf([server], '3000_1000.ts', 2), 2, 'the second request did not reach the server');
    const whole = await request(cache.base, 'GET', '/0_1000.ts');
    assert.equal(whole.complete, true);
    assert.equal((await request(cache.base, 'GET', '/0_1000.ts')).headers['x-cache-status'], 'HIT');
  });
});
